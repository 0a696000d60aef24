// Tests of how run_process starts a program: its exit code or the signal that ended it, its
// arguments verbatim, a program at an awkward path, the environment overlay on top of the
// inherited one (the caller's own left as it was), and the system's words when it cannot start.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "build_paths.hpp"

#include "harness/test/process_support.hpp"

namespace harness::process_test {
namespace {

TEST_F(ProcessTest, ExitCodeIsTheChildsOwnOrMinusOneForASignal) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int signal;  // the signal that ended it, named in the transcript
  };
  const Case cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "3"}, 3, 0},
      {{"exit", "255"}, 255, 0},
#ifndef _WIN32
      {{"kill-self"}, -1, SIGKILL},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ProcessOutput out = run_ok(child(c.args));
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.signal, c.signal);
  }
}

TEST_F(ProcessTest, ArgumentsArriveVerbatim) {
  // The awkward ones are those a Windows command line has to quote and escape.
  const std::vector<std::string> args = {
      "plain",         "",
      "two words",     "tab\there",
      "quote\"inside", "\"",
      "trailing\\",    "with space\\",
      "a\\\\\"b",      "\\\\server\\share",
      "*.txt",         "--flag=x y",
      "line\nbreak",   "caf\xc3\xa9 \xe2\x82\xac",
  };
  // Read back as CommandLineToArgvW splits the command line and, but for the last one (the C
  // runtime's argv is in the ANSI code page on Windows), as the C runtime splits it for main.
  for (const std::string mode : {"args", "crt-args"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> argv{mode};
    argv.insert(argv.end(), args.begin(), mode == "args" ? args.end() : args.end() - 1);
    std::string expected;
    for (auto a = argv.begin() + 1; a != argv.end(); ++a) {
      expected += std::to_string(a->size()) + ":" + *a + "\n";
    }
    EXPECT_EQ(run_ok(child(argv)).out.bytes, expected);
  }
}

TEST_F(ProcessTest, ProgramAtAPathWithSpacesAndNonAsciiLetters) {
  TempDir dir;
  const fs::path program = dir.path() / u8"dir \u00e9\u00fc" /
                           (u8"child \u20ac" + fs::path(kTestChild).extension().u8string());
  fs::create_directories(program.parent_path());
  fs::copy_file(kTestChild, program);
  EXPECT_EQ(run_ok(Command{program, {"exit", "7"}, {}}).exit_code, 7);
}

TEST_F(ProcessTest, EnvironmentOverlayReplacesAndAddsAndLeavesTheRestInherited) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) GTEST_SKIP() << "needs PATH in the test's environment";
  const std::string inherited_path = path;

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> names;
    std::vector<std::string> expected;  // "$PATH": the caller's own value
    const char* what;
  };
  const Case cases[] = {
      {{}, {"PATH", "HC_PROCESS_TEST_NEW"}, {"$PATH", "<unset>"}, "no overlay"},
      {{{"PATH", "/overlay/bin"}}, {"PATH"}, {"/overlay/bin"}, "replaces an inherited one"},
      {{{"HC_PROCESS_TEST_NEW", "fresh"}},
       {"HC_PROCESS_TEST_NEW", "PATH"},
       {"fresh", "$PATH"},
       "adds a new one, others unchanged"},
      {{{"HC_PROCESS_TEST_NEW", ""}}, {"HC_PROCESS_TEST_NEW"}, {""}, "empty is set, not unset"},
      {{{"HC_PROCESS_TEST_NEW", "a=b c\tUTF-8 \xc3\xa9"}},
       {"HC_PROCESS_TEST_NEW"},
       {"a=b c\tUTF-8 \xc3\xa9"},
       "value kept verbatim"},
      {{{"HC_PROCESS_TEST_NEW", "first"}, {"HC_PROCESS_TEST_NEW", "second"}},
       {"HC_PROCESS_TEST_NEW"},
       {"second"},
       "the last of a repeated name wins"},
#ifndef _WIN32
      {{{"path", "lower"}}, {"path", "PATH"}, {"lower", "$PATH"}, "names are case-sensitive"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"env"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    std::string expected;
    for (const auto& e : c.expected) expected += (e == "$PATH" ? inherited_path : e) + "\n";
    EXPECT_EQ(run_ok(child(args, c.env)).out.bytes, expected);
  }
  EXPECT_EQ(std::getenv("PATH"), inherited_path) << "the caller's environment changed";
  EXPECT_EQ(std::getenv("HC_PROCESS_TEST_NEW"), nullptr) << "the caller's environment changed";
}

#ifdef _WIN32
// Windows compares variable names without regard to case: an inherited "Home" left beside the
// overlay's "HOME" would be the one the child finds.
TEST_F(ProcessTest, OverlayReplacesAnInheritedNameThatDiffersOnlyInCase) {
  wchar_t saved[32768];
  const DWORD saved_size = ::GetEnvironmentVariableW(L"Home", saved, 32768);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Home", L"C:\\caller\\home"));
  ProcessOutput out = run_ok(child({"env-entries", "home"}, {{"HOME", "C:\\sandbox \xc3\xa9"}}));
  ::SetEnvironmentVariableW(L"Home", saved_size > 0 ? saved : nullptr);
  EXPECT_EQ(out.out.bytes, "HOME=C:\\sandbox \xc3\xa9\n");
}
#endif

TEST_F(ProcessTest, SpawnFailureReportsTheSystemsDescription) {
  TempDir dir;
#ifdef _WIN32
  // Windows and Wine word their messages differently ("The system cannot find the file
  // specified." against "File not found."), so the code is checked, and that its words came
  // without the line break that FormatMessage ends them with.
  using Expected = DWORD;
#else
  using Expected = const char*;
#endif
  struct Case {
    Command cmd;
    Expected expected;
    const char* what;
  };
  std::vector<Case> cases{
#ifdef _WIN32
      {Command{dir.path() / "missing.exe", {}, {}}, ERROR_FILE_NOT_FOUND, "missing program"},
      {Command{dir.path() / "missing-dir" / "tool.exe", {}, {}}, ERROR_PATH_NOT_FOUND,
       "missing directory"},
      {Command{dir.path() / "no-format.exe", {}, {}}, ERROR_BAD_EXE_FORMAT, "not a program"},
      {child({std::string("nul\0inside", 10)}), ERROR_INVALID_PARAMETER, "NUL in an argument"},
      {child({"exit", "0"}, {{"A=B", "c"}}), ERROR_INVALID_PARAMETER, "'=' in a variable name"},
      {child({"exit", "0"}, {{"", "c"}}), ERROR_INVALID_PARAMETER, "empty variable name"},
      {child({"caf\xe9"}), ERROR_NO_UNICODE_TRANSLATION, "an argument that is not UTF-8"},
#else
      {Command{dir.path() / "missing", {}, {}}, "No such file or directory", "missing program"},
      {Command{dir.path() / "missing-dir" / "tool", {}, {}}, "No such file or directory",
       "missing directory"},
      {Command{dir.path() / "not-executable", {}, {}}, "Permission denied", "not executable"},
      {Command{dir.path(), {}, {}}, "Permission denied", "a directory"},
      {Command{dir.path() / "no-format", {}, {}}, "Exec format error", "not a program"},
      {child({std::string("nul\0inside", 10)}), "Invalid argument", "NUL in an argument"},
      {child({"exit", "0"}, {{"A=B", "c"}}), "Invalid argument", "'=' in a variable name"},
      {child({"exit", "0"}, {{"", "c"}}), "Invalid argument", "empty variable name"},
#endif
  };
#ifdef _WIN32
  std::ofstream(dir.path() / "no-format.exe") << "neither a script nor a binary\n";
#else
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\nexit 0\n";
  std::ofstream(dir.path() / "no-format") << "neither a script nor a binary\n";
  fs::permissions(dir.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir.path() / "no-format", fs::perms::owner_all);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOutcome r = run_process(c.cmd, "input", kGenerous);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(stage_name(r.error().stage), "Spawn");
#ifdef _WIN32
    EXPECT_EQ(r.error().system_code, static_cast<int>(c.expected)) << r.error().description;
    const std::string& words = r.error().description;
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
#else
    EXPECT_EQ(r.error().description, c.expected);
#endif
  }
}

}  // namespace
}  // namespace harness::process_test
