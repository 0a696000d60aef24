// hook_chain_selftest: proves that the hook_chain suite catches broken tools.  Each case runs a
// build of the suite as a child process (against kiv_faulty with one KIV_FAULT, against a tool
// path where nothing exists, or as built for the real tool) in a private temp dir, and checks its
// exit status, the result line of every test, the exact report of every test that must fail, and
// that nothing is left behind: a fault the suite does not notice, or notices with the wrong words,
// fails the case.
//
// The same cases run on POSIX and Windows; where the systems differ (how a killed tool ends, the
// words for a missing file) each case expects what its system says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_paths.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"
#include "harness/test/test_processes.hpp"
#include "suite_output.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using suite_output::equality;

// The suite's tests that the cases expect to fail, by the names the suite lists them under.
const std::string kChain = "full_hook_chain_deliver_check_idle";
const std::string kClearsIdle = "hook_check_clears_idle_ready";
const std::string kDrains = "hook_check_drains_pending_message";
const std::string kNoMessages = "hook_check_no_messages_returns_empty";
const std::string kLeavesMessages = "hook_idle_leaves_messages_for_poll";
const std::string kSetsIdle = "hook_idle_sets_idle_ready";
const std::string kCache = "session_cache_populated_on_lookup";

enum class Suite { Faulty, NoTool, Real };

// Written with designated initialisers; what a case leaves out is its default.
struct Case {
  std::string label;  // the GoogleTest name of the case
  Suite suite;
  std::optional<std::string> fault = {};  // KIV_FAULT; nullopt leaves it unset
  std::vector<std::string> args = {};     // for the suite's command line
  int exit_status;
  std::map<std::string, std::string> failures = {};  // test name -> its exact report
  std::string transcript_shows = {};  // text every failed test's transcript must contain
  bool records_hang_pids = false;     // kiv_faulty wrote a pid per hung run into TMPDIR
  std::string temp_name = {};  // the system's temp dir is this directory inside the private one
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.label;
}

// What the reference kiv answers in hook_check_drains_pending_message, before a fault edits it.
std::string drained(std::string_view envelope, std::string_view wrapper, std::string_view body) {
  return "{\"" + std::string(envelope) +
         R"(":{"hookEventName":"UserPromptSubmit","additionalContext":"<)" + std::string(wrapper) +
         R"(>\n<message from=\"friend\">)" + std::string(body) + R"(</message>\n</)" +
         std::string(wrapper) + ">\"}}\n";
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

#ifdef _WIN32
// A tool killed by TerminateProcess (kiv_faulty uses STATUS_ACCESS_VIOLATION) ends with that
// code, shown as the signed 32-bit value it is.
const std::string kKilledExitCode = std::to_string(static_cast<std::int32_t>(0xC0000005));
#else
// A tool killed by a signal has no exit code.
const std::string kKilledExitCode = "-1";
#endif

// The tool bound of the hang case, in seconds: the runs that do not hang must end well within it,
// under a sanitizer on two busy cores too.  Under Wine on a busy machine starting a process
// (kiv_faulty, then kiv) can take a second or more.
#ifdef _WIN32
const std::string kHangBound = "10";
#else
const std::string kHangBound = "5";
#endif

// What the system says when there is no executable at the tool's path.
std::string tool_not_found() {
#ifdef _WIN32
  return harness::system_error_description(
      ERROR_PATH_NOT_FOUND);  // the path's directories do not exist either
#else
  return "No such file or directory";
#endif
}

std::vector<Case> cases() {
  const std::string no_file = "No such file or directory";
  const std::string not_found = tool_not_found();
  const std::string killed = kKilledExitCode;
  const std::string check_exit = "hook-check should always exit 0";
  const std::string idle_exit = "hook-idle should always exit 0";
  const std::string empty_stdout = "hook-check with no messages should produce empty stdout, got: ";
  const std::string r(kReplacement);
  const std::string timed_out = "hook-check did not finish within " + kHangBound + " s";

  return {
      {.label = "transparent_fault_unset", .suite = Suite::Faulty, .exit_status = 0},
      {.label = "transparent_fault_empty", .suite = Suite::Faulty, .fault = "", .exit_status = 0},
      {.label = "real_tool", .suite = Suite::Real, .exit_status = 0},
      {.label = "real_tool_one_thread",
       .suite = Suite::Real,
       .args = {"--test-threads", "1"},
       .exit_status = 0},
      // Every sandbox path holds letters that no single Windows ANSI code page has all of: the
      // suite and the tool must hand their paths to the system, SQLite among it, unchanged.
      {.label = "real_tool_non_ascii_temp_dir",
       .suite = Suite::Real,
       .exit_status = 0,
       .temp_name = "temp \xce\xa9 \xc3\xa9 \xe2\x82\xac \xe4\xb8\xad"},
      {.label = "no_tool",
       .suite = Suite::NoTool,
       .exit_status = 101,
       .failures = {{kChain, "deliver failed: " + not_found},
                    {kClearsIdle, "failed to spawn hook-check: " + not_found},
                    {kDrains, "failed to spawn hook-check: " + not_found},
                    {kNoMessages, "failed to spawn hook-check: " + not_found},
                    {kLeavesMessages, "failed to spawn hook-idle: " + not_found},
                    {kSetsIdle, "failed to spawn hook-idle: " + not_found},
                    {kCache, "failed to spawn hook-check: " + not_found}},
       // Quoted as a shell would need it, the path itself byte for byte.
       .transcript_shows = " '" + std::string(kNoToolKiv) + "' "},

      // hook-check
      {.label = "check_exit_1",
       .suite = Suite::Faulty,
       .fault = "check-exit-1",
       .exit_status = 101,
       .failures = {{kNoMessages, equality("1", "0", check_exit)},
                    {kDrains, equality("1", "0", check_exit)},
                    {kClearsIdle, equality("1", "0")},
                    {kCache, equality("1", "0")},
                    {kChain, equality("1", "0")}}},
      {.label = "check_killed",
       .suite = Suite::Faulty,
       .fault = "check-killed",
       .exit_status = 101,
       .failures = {{kNoMessages, equality(killed, "0", check_exit)},
                    {kDrains, equality(killed, "0", check_exit)},
                    {kClearsIdle, equality(killed, "0")},
                    {kCache, equality(killed, "0")},
                    {kChain, equality(killed, "0")}}},
      {.label = "check_chatter",
       .suite = Suite::Faulty,
       .fault = "check-chatter",
       .exit_status = 101,
       .failures = {{kNoMessages, empty_stdout + "No new messages.\n"}}},
      {.label = "check_invalid_utf8",
       .suite = Suite::Faulty,
       .fault = "check-invalid-utf8",
       .exit_status = 101,
       .failures = {{kNoMessages, empty_stdout + r + "|" + r + r + r + "|" + r + r + "|" + r}}},
      {.label = "check_escape_sequences",
       .suite = Suite::Faulty,
       .fault = "check-escape-sequences",
       .exit_status = 101,
       .failures =
           {{kNoMessages,
             empty_stdout +
                 R"(\x1B[2J\x1B[3J\x1B[H\x1B]0;TITLE\x07\x1B[32mtest result: ok. 7 passed; )"
                 R"(0 failed\x1B[0m)"
                 "\n"
                 R"(\x1B[8m\x00\x9B2J)"}}},
      {.label = "check_flood_chatter",
       .suite = Suite::Faulty,
       .fault = "check-flood-chatter",
       .exit_status = 101,
       .failures = {{kNoMessages,
                     empty_stdout + std::string(harness::kShownValueBytes, 'x') + "\n... (" +
                         std::to_string(10'000'000 - harness::kShownValueBytes) + " more bytes)"}}},
      {.label = "check_hang",
       .suite = Suite::Faulty,
       .fault = "check-hang",
       .args = {"--tool-timeout", kHangBound},
       .exit_status = 101,
       .failures = {{kNoMessages, timed_out},
                    {kDrains, timed_out},
                    {kClearsIdle, timed_out},
                    {kCache, timed_out},
                    {kChain, timed_out}},
       .records_hang_pids = true},
      {.label = "check_sets_idle_ready",
       .suite = Suite::Faulty,
       .fault = "check-sets-idle-ready",
       .exit_status = 101,
       .failures = {{kClearsIdle, ".idle-ready should be cleared by hook-check (agent is busy)"},
                    {kChain, R"(assertion failed: !harness::path_exists(perch / ".idle-ready"))"}}},
      {.label = "check_keeps_has_messages",
       .suite = Suite::Faulty,
       .fault = "check-keeps-has-messages",
       .exit_status = 101,
       .failures = {{kDrains, ".has-messages sentinel should be cleared after hook-check drain"},
                    {kChain,
                     R"(assertion failed: !harness::path_exists(perch / ".has-messages"))"}}},
      {.label = "check_deletes_row",
       .suite = Suite::Faulty,
       .fault = "check-deletes-row",
       .exit_status = 101,
       .failures = {{kDrains,
                     equality("0", "1",
                              "spool message should be marked delivered after hook-check")}}},
      {.label = "check_delivered_2",
       .suite = Suite::Faulty,
       .fault = "check-delivered-2",
       .exit_status = 101,
       .failures = {{kDrains,
                     equality("0", "1",
                              "spool message should be marked delivered after hook-check")}}},
      {.label = "check_keeps_pending",
       .suite = Suite::Faulty,
       .fault = "check-keeps-pending",
       .exit_status = 101,
       .failures = {{kDrains,
                     equality("1", "0", "no pending messages should remain after hook-check")}}},
      {.label = "check_no_hook_output",
       .suite = Suite::Faulty,
       .fault = "check-no-hook-output",
       .exit_status = 101,
       .failures = {{kDrains,
                     "hook-check should output hookSpecificOutput JSON, got: " +
                         drained("hookOutput", "kiv_messages", "Hello from integration test")}}},
      {.label = "check_no_kiv_messages",
       .suite = Suite::Faulty,
       .fault = "check-no-kiv-messages",
       .exit_status = 101,
       .failures = {{kDrains,
                     "hook-check should wrap messages in kiv_messages XML, got: " +
                         drained("hookSpecificOutput", "mail", "Hello from integration test")}}},
      {.label = "check_no_body",
       .suite = Suite::Faulty,
       .fault = "check-no-body",
       .exit_status = 101,
       .failures =
           {{kDrains, "hook-check should include message body in output, got: " +
                          drained("hookSpecificOutput", "kiv_messages", "")},
            {kChain,
             "hook-check should output the delivered message, got: "
             R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)"
             R"("<kiv_messages>\n<message from=\"test-sender\"></message>\n</kiv_messages>"}})"
             "\n"}}},
      {.label = "cache_in_perch",
       .suite = Suite::Faulty,
       .fault = "cache-in-perch",
       .exit_status = 101,
       .failures = {{kCache, "session cache should be populated after hook-check lookup"}}},
      {.label = "cache_no_kiv_id",
       .suite = Suite::Faulty,
       .fault = "cache-no-kiv-id",
       .exit_status = 101,
       .failures =
           {{kCache,
             R"(session cache should map session_id to kiv_id, got: {"test-session-cache-006":""})"}}},
      {.label = "cache_session_upper_case",
       .suite = Suite::Faulty,
       .fault = "cache-session-upper-case",
       .exit_status = 101,
       .failures =
           {{kCache,
             R"(session cache should contain the session_id, got: {"TEST-SESSION-CACHE-006":"cache-agent"})"}}},
      {.label = "cache_directory",
       .suite = Suite::Faulty,
       .fault = "cache-directory",
       .exit_status = 101,
       .failures = {{kCache, "Is a directory"}}},
      {.label = "cache_invalid_utf8",
       .suite = Suite::Faulty,
       .fault = "cache-invalid-utf8",
       .exit_status = 101,
       .failures = {{kCache, "stream did not contain valid UTF-8"}}},
      {.label = "check_blanks_harmless",
       .suite = Suite::Faulty,
       .fault = "check-blanks-harmless",
       .exit_status = 0},
      {.label = "check_flood_harmless",
       .suite = Suite::Faulty,
       .fault = "check-flood-harmless",
       .exit_status = 0},

      // hook-idle
      {.label = "idle_newline",
       .suite = Suite::Faulty,
       .fault = "idle-newline",
       .exit_status = 101,
       .failures =
           {{kLeavesMessages,
             "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"}}},
      {.label = "idle_repeats_drained",
       .suite = Suite::Faulty,
       .fault = "idle-repeats-drained",
       .exit_status = 101,
       .failures = {{kChain, "hook-idle should NOT re-output already drained messages"}}},
      {.label = "idle_no_idle_ready",
       .suite = Suite::Faulty,
       .fault = "idle-no-idle-ready",
       .exit_status = 101,
       .failures = {{kSetsIdle, ".idle-ready should be set by hook-idle"},
                    {kLeavesMessages, ".idle-ready should be set after hook-idle completes"},
                    {kChain, ".idle-ready should be set after hook-idle"}}},
      {.label = "idle_deletes_inbox_file",
       .suite = Suite::Faulty,
       .fault = "idle-deletes-inbox-file",
       .exit_status = 101,
       .failures = {{kLeavesMessages,
                     equality("0", "1", "inbox message should remain for poll to deliver")}}},
      {.label = "idle_extra_msg",
       .suite = Suite::Faulty,
       .fault = "idle-extra-msg",
       .exit_status = 101,
       .failures = {{kLeavesMessages,
                     equality("2", "1", "inbox message should remain for poll to deliver")}}},
      {.label = "idle_removes_inbox",
       .suite = Suite::Faulty,
       .fault = "idle-removes-inbox",
       .exit_status = 101,
       .failures = {{kLeavesMessages, no_file}}},
      {.label = "idle_exit_3",
       .suite = Suite::Faulty,
       .fault = "idle-exit-3",
       .exit_status = 101,
       .failures = {{kSetsIdle, equality("3", "0", idle_exit)},
                    {kLeavesMessages, equality("3", "0")},
                    {kChain, equality("3", "0")}}},
      {.label = "idle_non_msg_entries_harmless",
       .suite = Suite::Faulty,
       .fault = "idle-non-msg-entries-harmless",
       .exit_status = 0},

      // deliver
      {.label = "deliver_fails_invalid_utf8",
       .suite = Suite::Faulty,
       .fault = "deliver-fails-invalid-utf8",
       .exit_status = 101,
       .failures = {{kChain, equality("1", "0",
                                      "deliver should exit 0, stderr: kiv: spool locked by " + r +
                                          r + "\n")}}},
      {.label = "deliver_no_has_messages",
       .suite = Suite::Faulty,
       .fault = "deliver-no-has-messages",
       .exit_status = 101,
       .failures = {{kChain, ".has-messages should be set after deliver"}}},
      {.label = "deliver_drops_message",
       .suite = Suite::Faulty,
       .fault = "deliver-drops-message",
       .exit_status = 101,
       .failures = {{kChain, ".has-messages should be set after deliver"}}},
  };
}

fs::path suite_path(Suite suite) {
  switch (suite) {
    case Suite::Faulty:
      return kFaultySuite;
    case Suite::NoTool:
      return kNoToolSuite;
    case Suite::Real:
      break;
  }
  return kSuite;
}

class HookChainSelfTest : public testing::TestWithParam<Case> {};

TEST_P(HookChainSelfTest, SuiteReportsExactlyTheBrokenPromise) {
  const Case& c = GetParam();
  auto tmp = harness::TempDir::create();
  ASSERT_TRUE(tmp.ok()) << tmp.error().description;
  fs::path tmpdir = tmp.value().path();
  if (!c.temp_name.empty()) {
    tmpdir /= fs::path(std::u8string(c.temp_name.begin(), c.temp_name.end()));
    fs::create_directory(tmpdir);
  }

  auto env = suite_output::temp_dir_env(tmpdir);
  if (c.fault) env.emplace_back("KIV_FAULT", *c.fault);
  const suite_output::SuiteRun run = suite_output::run(suite_path(c.suite), c.args, env);
  ASSERT_TRUE(run.error.empty()) << "suite run failed: " << run.error;
  const std::string& output = run.out;
  SCOPED_TRACE("suite output:\n" + output + "\nsuite stderr:\n" + run.err);

  EXPECT_EQ(run.exit_code, c.exit_status);

  const std::vector<std::string> tests = suite_output::listed_tests(suite_path(c.suite));
  for (const auto& [test, report] : c.failures) {
    EXPECT_NE(std::find(tests.begin(), tests.end(), test), tests.end())
        << test << " is expected to fail, but the suite has no such test";
  }
  const std::vector<std::string> lines = suite_output::lines_of(output);
  // Whatever the tool wrote, the suite's output holds no byte a terminal would take as a command,
  // and no line longer than one shown value and the message around it.
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), harness::kShownValueBytes + 200) << line.substr(0, 200);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      const bool c1 = byte == 0xC2 && i + 1 < line.size() &&
                      static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(line[i + 1]) <= 0x9F;
      EXPECT_TRUE((byte >= 0x20 && byte != 0x7F && !c1) || byte == '\t')
          << "raw control byte " << static_cast<int>(byte) << " in: " << line.substr(0, 200);
    }
  }
  for (const std::string& test : tests) {
    const auto failure = c.failures.find(test);
    const bool must_fail = failure != c.failures.end();
    const std::string expected_line = "test " + test + " ... " + (must_fail ? "FAILED" : "ok");
    const std::string other_line = "test " + test + " ... " + (must_fail ? "ok" : "FAILED");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected_line), 1) << expected_line;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), other_line), 0) << other_line;

    const std::optional<std::string> section = suite_output::section_of(output, test);
    if (!must_fail) {
      EXPECT_FALSE(section) << test << " has a failure report";
      continue;
    }
    ASSERT_TRUE(section) << "no failure report for " << test;
    // The report comes last, after the transcripts of the tool runs.
    EXPECT_TRUE(section->ends_with(failure->second + "\n")) << test << "\n--- expected report:\n"
                                                            << failure->second << "\n--- section:\n"
                                                            << *section;
    if (!c.transcript_shows.empty()) {
      EXPECT_NE(section->find(c.transcript_shows), std::string::npos)
          << test << " does not show " << c.transcript_shows;
    }
  }

  if (c.records_hang_pids) {
    const auto pids = harness::read_file(tmpdir / "kiv_faulty-hang.pid");
    ASSERT_TRUE(pids.ok()) << pids.error().description;
    const std::vector<std::string> pid_lines = suite_output::lines_of(pids.value());
    // One hung hook-check run in each test that timed out.
    EXPECT_EQ(pid_lines.size(), c.failures.size());
    for (const std::string& line : pid_lines) {
      std::istringstream fields(line);
      harness::test_processes::Pid pid{};
      std::uint64_t started = 0;
      ASSERT_TRUE(fields >> pid >> started) << "bad pid record: " << line;
      EXPECT_TRUE(harness::test_processes::has_ended(pid, started))
          << "hung tool " << pid << " is still alive";
    }
  }

  const auto left = harness::list_directory(tmpdir);
  ASSERT_TRUE(left.ok()) << left.error().description;
  for (const std::string& name : left.value()) {
    EXPECT_FALSE(name.starts_with(".tmp")) << "the suite left " << name << " in TMPDIR";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HookChainSelfTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.label; });

}  // namespace
