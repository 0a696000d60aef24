// What the suite does around the verdicts, run as a user runs it: the processes a tool leaves
// running are named and ended without changing any verdict, --keep-sandboxes keeps exactly the
// failed tests' sandboxes, with a printed command that runs the tool again against one, and
// --repeat names the tests a randomly failing tool makes flaky.
// Each case lays a small shell script into the tool slot, most of them ending by running the
// reference kiv, so that only what the script adds is under test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"
#include "harness/test/test_processes.hpp"
#include "suite_output.hpp"

namespace {
namespace fs = std::filesystem;
using harness::test_processes::has_ended;

// The tool runs each test makes, by subcommand.
const std::map<std::string, std::multiset<std::string>> kRunsOf = {
    {"full_hook_chain_deliver_check_idle", {"deliver", "hook-check", "hook-idle"}},
    {"hook_check_clears_idle_ready", {"hook-check"}},
    {"hook_check_drains_pending_message", {"hook-check"}},
    {"hook_check_no_messages_returns_empty", {"hook-check"}},
    {"hook_idle_leaves_messages_for_poll", {"hook-idle"}},
    {"hook_idle_sets_idle_ready", {"hook-idle"}},
    {"session_cache_populated_on_lookup", {"hook-check"}},
};

void lay_script(const fs::path& at, const std::string& body) {
  ASSERT_TRUE(harness::write_file(at, "#!/bin/sh\n" + body).ok());
  fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<fs::path> sandboxes_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
  }
  return found;
}

class LeftoverTest : public ::testing::TestWithParam<const char*> {};

// A tool that starts a helper and ends: every run names the test, the subcommand and the helper
// in one warning, each test keeps its verdict, and no helper outlives the suite.
TEST_P(LeftoverTest, EveryRunNamesWhatItLeftAndNothingStays) {
  if (!harness::test_processes::kLeftoversNamed) {
    GTEST_SKIP() << harness::test_processes::kLeftoversUnnamed;
  }
  const suite_output::ToolSlot slot;
  // The helper is named as it is when the tool ends: wait until it is sleep itself, not the
  // shell or setsid on its way there.
  lay_script(slot.path(),
             std::string(GetParam()) + " sleep 60 </dev/null >/dev/null 2>&1 &\n" +
                 "while [ \"$(cat /proc/$!/comm 2>/dev/null)\" != sleep ]; do :; done\n" +
                 "exec '" + kReferenceKiv + "' \"$@\"\n");
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const auto run =
      suite_output::run(kSlotSuite, {}, {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE(run.out + run.err);
  EXPECT_EQ(run.exit_code, 0);
  for (const std::string& test : suite_output::listed_tests(kSlotSuite)) {
    EXPECT_EQ(suite_output::result_of(run.out, test), "ok");
  }

  const std::regex warning(
      R"(warning: (\w+): (hook-check|hook-idle|deliver) left 1 process running \(pid (\d+): sleep\); killed)");
  std::map<std::string, std::multiset<std::string>> warned;
  std::vector<long> pids;
  for (const std::string& line : suite_output::lines_of(run.err)) {
    std::smatch m;
    if (!std::regex_match(line, m, warning)) continue;
    warned[m[1]].insert(m[2]);
    pids.push_back(std::stol(m[3]));
  }
  EXPECT_EQ(warned, kRunsOf);
  for (long pid : pids) EXPECT_TRUE(has_ended(pid)) << "pid " << pid << " still runs";
  EXPECT_TRUE(sandboxes_in(tmp.path()).empty());
}

// In the tool's process group, and in a session of its own that only a subreaper still finds.
INSTANTIATE_TEST_SUITE_P(Helpers, LeftoverTest, ::testing::Values("", "setsid"),
                         [](const auto& info) {
                           return std::string(info.param).empty() ? "in_its_group" : "setsid";
                         });

// A helper that leaves the tool's session and sheds its environment cannot be told apart from
// another test's: it is named and ended when the suite ends, so that none outlives the suite.
TEST(LeftoverTest, AHelperNoRunCanClaimIsEndedWithTheSuite) {
  if (!harness::test_processes::kLeftoversNamed) {
    GTEST_SKIP() << harness::test_processes::kLeftoversUnnamed;
  }
  const suite_output::ToolSlot slot;
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const fs::path pids = tmp.path() / "helpers";
  lay_script(slot.path(),
             std::string("env -i setsid sleep 60 </dev/null >/dev/null 2>&1 &\n"
                         "while [ \"$(cat /proc/$!/comm 2>/dev/null)\" != sleep ]; do :; done\n"
                         "echo $! >>\"$HC_HELPER_PIDS\"\n") +
                 "exec '" + kReferenceKiv + "' \"$@\"\n");
  const fs::path sandboxes = tmp.path() / "sandboxes";
  fs::create_directory(sandboxes);
  const auto run = suite_output::run(kSlotSuite, {},
                                     {{"TMPDIR", harness::path_to_utf8(sandboxes)},
                                      {"HC_HELPER_PIDS", harness::path_to_utf8(pids)}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE(run.out + run.err);
  EXPECT_EQ(run.exit_code, 0);
  for (const std::string& test : suite_output::listed_tests(kSlotSuite)) {
    EXPECT_EQ(suite_output::result_of(run.out, test), "ok");
  }

  std::vector<long> started;
  std::ifstream in(pids);
  for (long pid; in >> pid;) started.push_back(pid);
  std::size_t runs = 0;
  for (const auto& [test, subcommands] : kRunsOf) runs += subcommands.size();
  EXPECT_EQ(started.size(), runs);
  for (long pid : started) {
    if (!has_ended(pid)) {
      ADD_FAILURE() << "helper " << pid << " outlived the suite";
      harness::test_processes::kill_leftover(pid);  // and would outlive this test too
    }
    // Each is named: by its test where the suite could tell, else when the suite ended.
    EXPECT_NE(run.err.find("pid " + std::to_string(pid) + ": sleep"), std::string::npos) << pid;
  }
  EXPECT_NE(run.err.find("warning: tools of unknown tests left "), std::string::npos);
  EXPECT_TRUE(sandboxes_in(sandboxes).empty());
}

// The commonest way to background something in a shell tool leaves it holding the tool's outputs:
// the tool exits at once with its own code, and the run waits for the outputs to the bound, as a
// host waits for a hook's.  The report says how the tool ended and which process held them.
TEST(LeftoverTest, AHelperHoldingTheOutputsIsNamedWithTheToolsOwnExitCode) {
  const suite_output::ToolSlot slot;
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const fs::path pids = tmp.path() / "helpers";
  lay_script(slot.path(), std::string("'") + kReferenceKiv +
                              "' \"$@\"; rc=$?\n"
                              "sleep 300 &\n"
                              "echo $! >>\"$HC_HELPER_PIDS\"\n"
                              "exit $rc\n");
  const fs::path sandboxes = tmp.path() / "sandboxes";
  fs::create_directory(sandboxes);
  const std::string test = "hook_check_no_messages_returns_empty";
  const auto run = suite_output::run(kSlotSuite, {"--tool-timeout", "1", "--exact", test},
                                     {{"TMPDIR", harness::path_to_utf8(sandboxes)},
                                      {"HC_HELPER_PIDS", harness::path_to_utf8(pids)}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE(run.out + run.err);
  EXPECT_EQ(suite_output::result_of(run.out, test), "FAILED");
  long helper = 0;
  std::ifstream(pids) >> helper;
  ASSERT_GT(helper, 0) << "the tool did not record its helper";
  EXPECT_TRUE(
      harness::test_processes::ends_soon(static_cast<harness::test_processes::Pid>(helper)));
  const std::optional<std::string> section = suite_output::section_of(run.out, test);
  ASSERT_TRUE(section);
  const std::string holder =
      harness::test_processes::kLeftoversNamed
          ? "process " + std::to_string(helper) + " (sleep), which it left running,"
          : "a process it left running";
  EXPECT_TRUE(suite_output::ends_with_report(
      *section, "hook-check exited with code 0, but " + holder +
                    " held its standard output and standard error open past the 1 s bound"))
      << *section;
  EXPECT_NE(section->find("\n  exit code: 0\n"), std::string::npos) << *section;
  EXPECT_TRUE(sandboxes_in(sandboxes).empty());
}

// A tool killed by a signal has no exit code; its transcript names the signal.
TEST(LeftoverTest, ASignalThatKillsTheToolIsNamed) {
  const suite_output::ToolSlot slot;
  lay_script(slot.path(), "kill -SEGV $$\n");
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const std::string test = "hook_check_no_messages_returns_empty";
  const auto run = suite_output::run(kSlotSuite, {"--exact", test},
                                     {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  const std::optional<std::string> section = suite_output::section_of(run.out, test);
  ASSERT_TRUE(section) << run.out;
  EXPECT_NE(section->find("\n  exit code: -1\n  killed by signal 11 (SIGSEGV)\n"),
            std::string::npos)
      << *section;
}

struct KeepCase {
  const char* name;
  const char* script;                            // what the tool does
  std::optional<std::set<std::string>> failing;  // the tests that fail; nullopt: every test
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeepCase& c, std::ostream* os) {
  *os << c.name;
}

class KeepSandboxesTest : public ::testing::TestWithParam<KeepCase> {};

constexpr std::string_view kCopyKept = "sandbox as it was before its last tool run, kept: ";
constexpr std::string_view kRerun = "rerun that run in it: ";

// --keep-sandboxes: the failed tests' sandboxes stay, each named in its failure section, each with
// its copy as it was before the last tool run beside it; the passed tests' are removed as always,
// copies and all; and both the command a transcript prints and the rerun command run the tool
// again, with the same exit code.
TEST_P(KeepSandboxesTest, KeepsExactlyTheFailedTestsSandboxes) {
  const KeepCase& c = GetParam();
  const suite_output::ToolSlot slot;
  lay_script(slot.path(), std::string(c.script) + "exec '" + kReferenceKiv + "' \"$@\"\n");
  const std::vector<std::string> tests = suite_output::listed_tests(kSlotSuite);
  const std::set<std::string> failing = c.failing.value_or(std::set(tests.begin(), tests.end()));
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const auto run = suite_output::run(kSlotSuite, {"--keep-sandboxes"},
                                     {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE(run.out + run.err);
  EXPECT_EQ(run.exit_code, failing.empty() ? 0 : 101);

  std::set<fs::path> kept;
  for (const std::string& test : tests) {
    const bool fails = failing.count(test) > 0;
    EXPECT_EQ(suite_output::result_of(run.out, test), fails ? "FAILED" : "ok") << test;
    if (!fails) continue;
    const auto section = suite_output::section_of(run.out, test);
    ASSERT_TRUE(section) << test;
    // The last run the transcript shows is the one that failed: it exits 3 again from a shell.
    std::string command, rerun;
    for (const std::string& line : suite_output::lines_of(*section)) {
      if (line.starts_with("sandbox kept: ")) kept.insert(fs::path(line.substr(14)));
      if (line.starts_with(kCopyKept)) kept.insert(fs::path(line.substr(kCopyKept.size())));
      if (line.starts_with("$ ")) command = line.substr(2);
      if (line.starts_with(kRerun)) rerun = line.substr(kRerun.size());
    }
    for (const std::string& again : {command, rerun}) {
      ASSERT_FALSE(again.empty()) << test;
      const int status = std::system(("(" + again + ") >/dev/null 2>&1").c_str());
      ASSERT_TRUE(WIFEXITED(status)) << again;
      EXPECT_EQ(WEXITSTATUS(status), 3) << again;
    }
  }
  EXPECT_EQ(kept.size(), 2 * failing.size());
  const std::vector<fs::path> left = sandboxes_in(tmp.path());
  EXPECT_EQ(std::set<fs::path>(left.begin(), left.end()), kept);
}

// The rerun starts from the state the failing run started from, not from what it left: a tool
// that answers its first run in a home one way and every later run another gives, rerun in the
// copy, the failing run's exit code, stdout and (the copy's path for the sandbox's) stderr.
TEST(KeepSandboxesTest, TheRerunStartsFromTheStateTheFailingRunStartedFrom) {
  const suite_output::ToolSlot slot;
  lay_script(slot.path(),
             "if [ -e \"$ZEL_HOME/ran\" ]; then echo later; echo \"again in $HOME\" >&2; exit 4; "
             "fi\ntouch \"$ZEL_HOME/ran\"; echo first; echo \"first in $HOME\" >&2; exit 3\n");
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const auto run =
      suite_output::run(kSlotSuite, {"--keep-sandboxes", "--exact", "hook_check_clears_idle_ready"},
                        {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE(run.out + run.err);
  const auto section = suite_output::section_of(run.out, "hook_check_clears_idle_ready");
  ASSERT_TRUE(section);
  std::string sandbox, copy, rerun;
  for (const std::string& line : suite_output::lines_of(*section)) {
    if (line.starts_with("sandbox kept: ")) sandbox = line.substr(14);
    if (line.starts_with(kCopyKept)) copy = line.substr(kCopyKept.size());
    if (line.starts_with(kRerun)) rerun = line.substr(kRerun.size());
  }
  ASSERT_EQ(copy, sandbox + "-before");
  EXPECT_NE(section->find("  exit code: 3\n  stdout: \"first\\n\"\n  stderr: \"first in " +
                          sandbox + "\\n\"\n"),
            std::string::npos);
  const fs::path out = tmp.path() / "out", err = tmp.path() / "err";
  const int status = std::system(("(" + rerun + ") >'" + harness::path_to_utf8(out) + "' 2>'" +
                                  harness::path_to_utf8(err) + "'")
                                     .c_str());
  ASSERT_TRUE(WIFEXITED(status)) << rerun;
  EXPECT_EQ(WEXITSTATUS(status), 3) << rerun;
  EXPECT_EQ(harness::read_file(out).value(), "first\n");
  EXPECT_EQ(harness::read_file(err).value(), "first in " + copy + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, KeepSandboxesTest,
    ::testing::Values(KeepCase{"every_run_exits_3", "exit 3\n", std::nullopt},
                      KeepCase{"hook_idle_exits_3", "[ \"$1\" = hook-idle ] && exit 3\n",
                               std::set<std::string>{"full_hook_chain_deliver_check_idle",
                                                     "hook_idle_leaves_messages_for_poll",
                                                     "hook_idle_sets_idle_ready"}},
                      KeepCase{"every_test_passes", "", std::set<std::string>{}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the option nothing is kept, failed or not.
TEST(KeepSandboxesTest, WithoutTheOptionEverySandboxGoes) {
  const suite_output::ToolSlot slot;
  lay_script(slot.path(), "exit 3\n");
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const auto run =
      suite_output::run(kSlotSuite, {}, {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.out.find("sandbox kept"), std::string::npos) << run.out;
  EXPECT_TRUE(sandboxes_in(tmp.path()).empty());
}

// --repeat against a tool whose hook-check fails one run in three: exactly the five tests that
// run hook-check are flaky, each counted as often as it printed FAILED, each first failure shown
// once, and the run fails.  (Over 60 runs a test that runs hook-check fails at least once and
// passes at least once but for odds below one in 10^10.)
TEST(RepeatTest, AToolThatFailsAtRandomIsNamedFlakyWhereItRuns) {
  const suite_output::ToolSlot slot;
  lay_script(
      slot.path(),
      std::string("if [ \"$1\" = hook-check ] && "
                  "[ $(( $(od -An -N1 -tu1 /dev/urandom) % 3 )) -eq 0 ]; then exit 1; fi\n") +
          "exec '" + kReferenceKiv + "' \"$@\"\n");
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const auto run = suite_output::run(kSlotSuite, {"--repeat", "60"},
                                     {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.exit_code, 101);
  const std::regex flaky(R"(flaky: (\w+) failed (\d+) of 60)");
  const std::vector<std::string> lines = suite_output::lines_of(run.out);
  std::map<std::string, int> flaky_counts;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, flaky)) flaky_counts[m[1]] = std::stoi(m[2]);
  }
  for (const auto& [test, runs] : kRunsOf) {
    const bool runs_check = runs.count("hook-check") > 0;
    EXPECT_EQ(flaky_counts.count(test), runs_check ? 1u : 0u) << test;
    const auto failed_lines =
        std::count(lines.begin(), lines.end(), "test " + test + " ... FAILED");
    EXPECT_EQ(failed_lines, runs_check ? flaky_counts[test] : 0) << test;
    EXPECT_EQ(suite_output::occurrences(run.out, "---- " + test + " ----"), runs_check ? 1u : 0u)
        << test;
  }
  EXPECT_TRUE(sandboxes_in(tmp.path()).empty());
}

}  // namespace
