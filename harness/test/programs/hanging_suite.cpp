// A suite for the interrupt test: built on the harness like a real one, its tests start tools
// that never end, one of them with a helper in a session of its own and one with a helper that
// no run can claim (adopted by the suite, with no environment), each in a sandbox; one more
// fails at once in a sandbox of its own.  Its
// tools record their pids in the directory HC_INTERRUPT_PIDS names, so that the test can wait
// until they run and look for them after the suite is gone.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "build_paths.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/runner.hpp"
#include "harness/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

void run_in_a_sandbox(const char* mode) {
  const harness::TempDir home = std::move(harness::TempDir::create()).value();
  const char* pids = std::getenv("HC_INTERRUPT_PIDS");
  const harness::Command tool{kTestChild,
                              {mode, pids != nullptr ? pids : "."},
                              {{"HOME", harness::path_to_utf8(home.path())}}};
  (void)harness::run_process(tool, "", std::chrono::milliseconds{0});  // no bound: it hangs
}

void hangs_in_its_tool() {
  run_in_a_sandbox("hang-recording");
}

void hangs_with_a_detached_helper() {
  run_in_a_sandbox("hang-with-detached");
}

void hangs_with_an_unclaimable_helper() {
  run_in_a_sandbox("hang-with-unclaimable");
}

void fails_in_a_sandbox() {
  const harness::TempDir home = std::move(harness::TempDir::create()).value();
  harness::fail("fails on purpose");
}

void passes_at_once() {}

constexpr harness::TestCase kRegistry[] = {
    {"hangs_in_its_tool", hangs_in_its_tool},
    {"hangs_with_a_detached_helper", hangs_with_a_detached_helper},
    {"fails_in_a_sandbox", fails_in_a_sandbox},
    {"passes_at_once", passes_at_once},
    {"hangs_with_an_unclaimable_helper", hangs_with_an_unclaimable_helper},
};

constexpr harness::SuiteSettings kSuite{
    "interrupt_test_suite",
    "INTERRUPT_TEST_SUITE_THREADS",
    "",
    std::chrono::seconds{60},
};

}  // namespace

int main(int argc, char** argv) {
  return harness::test_main(kSuite, kRegistry, argc, argv);
}
