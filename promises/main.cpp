// hook_chain_promises: the promises a tool keeps to a real host, beyond the seven tests' happy
// paths, each test named for what it checks and each failure naming the promise it broke.  Every
// group of tests lives in a file of its own; this registry gathers their tables, sorted by name,
// and runs them on the seven's runner.
#include <algorithm>
#include <chrono>
#include <vector>

#include "groups.hpp"
#include "harness/runner.hpp"
#include "measured_runs.hpp"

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

// The suite's own settings (HOOK_CHAIN_PROMISES_*), refused before any test when bad.
constexpr harness::EnvironmentCheck kChecks[] = {promises::settings_error};

// The same runner and bound as the seven's, under a name of its own, with settings of its own.
constexpr harness::SuiteSettings kSuite{
    .program = "hook_chain_promises",
    .threads_variable = "HOOK_CHAIN_TEST_THREADS",
    .repeat_variable = "HOOK_CHAIN_REPEAT",
    .default_tool_timeout = std::chrono::seconds{60},
    .environment_checks = kChecks,
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<harness::TestCase> tests = registry();
  return harness::test_main(kSuite, tests, argc, argv);
}
