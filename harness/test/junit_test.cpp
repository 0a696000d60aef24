// Where the JUnit report goes, as a real suite (programs/hanging_suite.cpp) meets its path from a
// shell: a named pipe, /dev/fd/N and a character device are written in place and stay what they
// were; a named pipe that no process reads, and whatever stdout writes to (a pipe, a file), are
// refused before any test runs; a name of 255 bytes is taken without a word.  Nothing is left in
// TMPDIR nor beside the report.  POSIX only: Windows has none of these.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#include <string>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

struct ShellRun {
  std::string out;  // kind=same (the path is still what it was), status=N, err=..., what is left
  std::string got;  // what a reader of the report received, in the file got
};

// Runs `body` in a fresh directory with S the suite and TMPDIR its own tmp/, then prints the
// suite's status and stderr (the body leaves them in status and err), TMPDIR's entries, and any
// scratch file left in the directory.
ShellRun run_shell(const std::string& body) {
  const TempDir work = std::move(TempDir::create()).value();
  EXPECT_TRUE(create_dirs(work.path() / "tmp").ok());
  const std::string script = "cd \"$1\" || exit 9\nS=$2\n" + body +
                             "\necho \"status=$(cat status)\"\n"
                             "printf 'err=%s\\n' \"$(cat err)\"\n"
                             "ls -A tmp\n"
                             "ls -A . | grep '\\.tmp$'\n"
                             "exit 0\n";
  const Command command{"/bin/sh",
                        {"-c", script, "sh", path_to_utf8(work.path()), kHangingSuite},
                        {{"TMPDIR", path_to_utf8(work.path() / "tmp")}}};
  const auto outcome = run_process(command, "", std::chrono::seconds{60});
  EXPECT_TRUE(outcome.ok()) << outcome.error().description;
  if (!outcome.ok()) return {};
  auto got = read_file(work.path() / "got");
  return {outcome.output().out.bytes, got.ok() ? std::move(got).value() : std::string()};
}

bool is_whole_report(const std::string& xml) {
  return xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n") &&
         xml.find("<testcase name=\"passes_at_once\"") != std::string::npos &&
         xml.ends_with("  </testsuite>\n</testsuites>\n");
}

TEST(JunitTargetTest, WhatIsNoRegularFileIsWrittenInPlaceAndStaysWhatItWas) {
  struct Case {
    const char* what;
    std::string body;
    bool read_back;  // a reader took the report into got
  };
  const std::string name255(255, 'n');
  const Case cases[] = {
      // The shell holds the pipe open for writing until the suite has ended, so that the reader
      // has it open before the suite starts and sees its end only after.
      {"a named pipe with a reader",
       "mkfifo t\ncat t >got & reader=$!\nexec 4>t\n"
       "\"$S\" passes_at_once --junit t >/dev/null 2>err; echo $? >status\n"
       "exec 4>&-\nwait $reader\n"
       "[ -p t ] && echo kind=same",
       true},
      {"/dev/fd/3, a pipe to a reader: what --junit >(cat) names",
       "{ \"$S\" passes_at_once --junit /dev/fd/3 3>&1 >/dev/null 2>err; echo $? >status; } "
       "| cat >got\necho kind=same",
       true},
      {"a regular file of a 255-byte name, which the scratch name must fit beside",
       "\"$S\" passes_at_once --junit " + name255 + " >/dev/null 2>err; echo $? >status\n" +
           "[ -f " + name255 + " ] && echo kind=same && cp " + name255 + " got",
       true},
  };
  for (const Case& c : cases) {
    const ShellRun r = run_shell(c.body);
    EXPECT_EQ(r.out, "kind=same\nstatus=0\nerr=\n") << c.what;
    if (c.read_back) {
      EXPECT_TRUE(is_whole_report(r.got)) << c.what << ":\n" << r.got;
    }
  }
}

TEST(JunitTargetTest, ACharacterDeviceStaysOne) {
#ifndef __linux__
  GTEST_SKIP() << "the node is made with Linux's numbers for the null device (1, 3)";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mknod of a character device needs root";
  const ShellRun r = run_shell(
      "mknod t c 1 3 || exit 3\n"
      "\"$S\" passes_at_once --junit t >/dev/null 2>err; echo $? >status\n"
      "[ -c t ] && echo kind=same");
  EXPECT_EQ(r.out, "kind=same\nstatus=0\nerr=\n");
  // Stdout sent to the same null device: nothing is mixed there, so it is no refusal.
  const ShellRun both = run_shell(
      "mknod t c 1 3 || exit 3\n"
      "\"$S\" passes_at_once --junit t >t 2>err; echo $? >status\n"
      "[ -c t ] && echo kind=same");
  EXPECT_EQ(both.out, "kind=same\nstatus=0\nerr=\n");
#endif
}

TEST(JunitTargetTest, APipeNobodyReadsAndTheConsolesOwnStreamAreRefusedBeforeAnyTest) {
  struct Case {
    const char* what;
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {"a named pipe without a reader",
       "mkfifo t\n\"$S\" passes_at_once --junit t >out 2>err; echo $? >status\n"
       "[ -p t ] && [ ! -s out ] && echo kind=same",
       "error: cannot write the JUnit report 't': No process has the named pipe open for "
       "reading"},
      // /dev/fd/1 rather than /dev/stdout: a suite that failed to refuse it could not rename a
      // file over an entry of /proc, where /dev/stdout is the machine's own.
      {"/dev/fd/1, stdout, a pipe the console report goes to",
       "{ \"$S\" passes_at_once --junit /dev/fd/1 2>err; echo $? >status; } | cat >out\n"
       "[ ! -s out ] && echo kind=same",
       "error: cannot write the JUnit report '/dev/fd/1': it is where the console report goes "
       "(stdout), and the two would be mixed"},
      {"the regular file stdout was sent to",
       "\"$S\" passes_at_once --junit out >out 2>err; echo $? >status\n"
       "[ -f out ] && [ ! -s out ] && echo kind=same",
       "error: cannot write the JUnit report 'out': it is where the console report goes "
       "(stdout), and the two would be mixed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_shell(c.body).out, std::string("kind=same\nstatus=101\nerr=") + c.err + "\n")
        << c.what;
  }
}

}  // namespace
}  // namespace harness
#endif
