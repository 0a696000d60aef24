// hook_chain_promises: the promises a tool keeps to a real host, beyond the seven tests' happy
// paths, each test named for what it checks and each failure naming the promise it broke.  Every
// group of tests lives in a file of its own; this registry gathers their tables, sorted by name,
// and runs them on the seven's runner.
#include <algorithm>
#include <chrono>
#include <vector>

#include "groups.hpp"
#include "harness/runner.hpp"

namespace {

std::vector<harness::TestCase> registry() {
  std::vector<harness::TestCase> tests;
  for (const promises::TestTable table :
       {promises::output_tests(), promises::isolation_tests(), promises::reregister_tests(),
        promises::data_root_tests(), promises::bad_entry_tests(), promises::body_tests(),
        promises::host_document_tests(), promises::concurrency_tests(), promises::kill_tests(),
        promises::timing_tests()}) {
    tests.insert(tests.end(), table.begin(), table.end());
  }
  std::sort(tests.begin(), tests.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return tests;
}

// The same runner and bound as the seven's, under a name and thread setting of its own.
constexpr harness::SuiteSettings kSuite{
    "hook_chain_promises",
    "HOOK_CHAIN_TEST_THREADS",
    "HOOK_CHAIN_REPEAT",
    std::chrono::seconds{60},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<harness::TestCase> tests = registry();
  return harness::test_main(kSuite, tests, argc, argv);
}
