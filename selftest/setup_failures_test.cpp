// When one of the suite's own steps fails, or the tool cannot be started, every report stays the
// system's error as specified ("No such file or directory", "failed to spawn hook-check:
// Permission denied"), and the line just above it in the test's output says which step failed
// on what path, or what is at KIV_BIN.  Each case lays down one broken temporary directory,
// tool path or spool database for real and reads the report of all seven tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <system_error>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"
#include "harness/test/test_processes.hpp"
#include "suite_output.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_MOUNT_NAMESPACES
#include <sys/mount.h>
#endif

namespace {
namespace fs = std::filesystem;

std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The scratch directory of one case and what the case mounted in it, undone first.
// A private TMPDIR (mode 0700, as macOS gives every user) lets no unprivileged run in, so the
// scratch dir goes where others reach it (harness/test/test_processes.hpp).
fs::path scratch_parent() {
  const fs::path where = harness::test_processes::temp_parent_for_others();
  return where.empty() ? fs::temp_directory_path() : where;
}

struct Scratch {
  harness::TempDir dir = std::move(harness::TempDir::create_in(scratch_parent())).value();
  std::vector<fs::path> mounts;

  Scratch() { fs::permissions(dir.path(), fs::perms(0755)); }  // reachable by an unprivileged run
  ~Scratch() {
#if HOOK_CHAIN_HAVE_MOUNT_NAMESPACES
    for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
#endif
  }
  fs::path at(const char* name) const {
    return dir.path() / name;
  }
};

struct Arranged {
  std::string tmpdir;         // the value TMPDIR gets
  std::string skip;           // why the case cannot be shown here; empty when it can
  bool unprivileged = false;  // run the suite as an unprivileged user
};

Arranged tmpdir_at(const fs::path& p) {
  return Arranged{harness::path_to_utf8(p), "", false};
}

#if HOOK_CHAIN_HAVE_MOUNT_NAMESPACES
// Fills the tmpfs at `dir` up to its last byte.
void fill(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}
#endif

struct TmpdirCase {
  std::string label;
  std::function<Arranged(Scratch&)> arrange;
  // The expected line above each report, as a regular expression over the escaped TMPDIR
  // (a sandbox's random name shows as .tmp and six characters).
  std::function<std::string(const std::string& tmpdir)> line;
  std::string report;
};

void PrintTo(const TmpdirCase& c, std::ostream* out) {
  *out << c.label;
}

const std::string kSandboxStep = "setup step failed: creating the sandbox in TMPDIR ";

const TmpdirCase kTmpdirCases[] = {
    {"empty", [](Scratch&) { return tmpdir_at(""); },
     [](const std::string&) { return regex_escaped(kSandboxStep + "'', which is empty"); },
     "No such file or directory"},
    {"missing", [](Scratch& s) { return tmpdir_at(s.at("gone") / "deeper"); },
     [](const std::string& tmpdir) {
       const std::string gone = tmpdir.substr(0, tmpdir.size() - std::string("/deeper").size());
       return regex_escaped(kSandboxStep + "'" + tmpdir + "', which does not exist: nothing at '" +
                            gone + "', the first missing directory on its path");
     },
     "No such file or directory"},
    {"a_file",
     [](Scratch& s) {
       EXPECT_TRUE(harness::write_file(s.at("file"), "x").ok());
       return tmpdir_at(s.at("file"));
     },
     [](const std::string& tmpdir) {
       return regex_escaped(kSandboxStep + "'" + tmpdir + "', which is a regular file, not a " +
                            "directory");
     },
     "Not a directory"},
    {"read_only",
     [](Scratch& s) {
       fs::create_directory(s.at("ro"));
       fs::permissions(s.at("ro"), fs::perms(0555));
       return Arranged{harness::path_to_utf8(s.at("ro")), "", true};
     },
     [](const std::string& tmpdir) {
       return regex_escaped(kSandboxStep + "'" + tmpdir +
                            "', which is a directory that cannot be written to (Permission " +
                            "denied)");
     },
     "Permission denied"},
    {"full",
     [](Scratch& s) {
       Arranged arranged = tmpdir_at(s.at("full"));
       fs::create_directory(s.at("full"));
#if !HOOK_CHAIN_HAVE_MOUNT_NAMESPACES
       arranged.skip = "needs Linux's mount() for a small tmpfs: a full TMPDIR is unproven";
       return arranged;
#else
       if (::mount("tmpfs", s.at("full").c_str(), "tmpfs", 0, "size=64k") != 0) {
         arranged.skip = "cannot mount a small tmpfs here (" +
                         std::generic_category().message(errno) + "): a full TMPDIR is unproven";
         return arranged;
       }
       s.mounts.push_back(s.at("full"));
       fill(s.at("full"));
       return arranged;
#endif
     },
     // The sandbox's directories still fit (a tmpfs counts no blocks for them); its first file
     // does not.
     [](const std::string& tmpdir) {
       return regex_escaped("setup step failed: writing '" + tmpdir + "/") +
              R"(\.tmp[A-Za-z0-9]{6})" + regex_escaped("/.claude/settings.json'");
     },
     "No space left on device"},
};

// The suite and the prefix that runs it as the unprivileged user `nobody` when this test runs as
// root (root ignores permission bits); nullopt when that cannot be done here.
std::optional<std::vector<std::string>> unprivileged_prefix() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(setpriv, X_OK) == 0) {
      return std::vector<std::string>{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
  }
  return std::nullopt;
}

class TmpdirTest : public testing::TestWithParam<TmpdirCase> {};

TEST_P(TmpdirTest, EveryTestNamesTheSandboxStepAboveTheSystemsError) {
  const TmpdirCase& c = GetParam();
  Scratch scratch;
  const Arranged arranged = c.arrange(scratch);
  if (!arranged.skip.empty()) GTEST_SKIP() << arranged.skip;

  fs::path program = kRecorderSuite;
  std::vector<std::string> args;
  if (arranged.unprivileged) {
    const auto prefix = unprivileged_prefix();
    if (!prefix) GTEST_SKIP() << "no setpriv to run the suite unprivileged: read-only unproven";
    if (!prefix->empty()) {
      program = prefix->front();
      args.assign(prefix->begin() + 1, prefix->end());
      args.push_back(kRecorderSuite);
      std::vector<std::string> list = args;
      list.push_back("--list");
      const auto listed = suite_output::run(program, list, {});
      if (listed.exit_code != 0) {
        GTEST_SKIP() << "user nobody cannot run " << kRecorderSuite << ": " << listed.err
                     << listed.error;
      }
    }
  }

  const auto run = suite_output::run(program, args, {{"TMPDIR", arranged.tmpdir}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE("suite output:\n" + run.out);
  EXPECT_EQ(run.exit_code, 101);
  const std::regex line(c.line(arranged.tmpdir));
  for (const std::string& test : suite_output::listed_tests(kRecorderSuite)) {
    const auto section = suite_output::section_of(run.out, test);
    ASSERT_TRUE(section) << test;
    const auto lines = suite_output::lines_of(*section);
    ASSERT_GE(lines.size(), 2u) << test;
    EXPECT_EQ(lines.back(), c.report) << test;
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], line))
        << test << ": " << lines[lines.size() - 2]
        << "\n  does not match: " << c.line(arranged.tmpdir);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TmpdirTest, testing::ValuesIn(kTmpdirCases),
                         [](const auto& info) { return info.param.label; });

struct ToolPathCase {
  std::string label;
  std::function<void(const suite_output::ToolSlot&)> arrange;
  std::function<std::string(const suite_output::ToolSlot&)> described;  // what follows the path
  std::string error;  // the system's error that every start-up report ends with
};

void PrintTo(const ToolPathCase& c, std::ostream* out) {
  *out << c.label;
}

void write_tool(const fs::path& p, std::string_view content, fs::perms perms) {
  ASSERT_TRUE(harness::write_file(p, content).ok());
  fs::permissions(p, perms);
}

const ToolPathCase kToolPathCases[] = {
    {"directory", [](const auto& slot) { fs::create_directory(slot.path()); },
     [](const auto&) { return std::string("is a directory"); }, "Permission denied"},
    {"not_executable",
     [](const auto& slot) {
       write_tool(slot.path(),
                  "\x7F"
                  "ELF",
                  fs::perms(0644));
     },
     [](const auto&) { return std::string("is not executable (mode 0644)"); }, "Permission denied"},
    {"missing_interpreter",
     [](const auto& slot) {
       write_tool(slot.path(), "#!/usr/bin/nope\nexit 0\n", fs::perms(0755));
     },
     [](const auto&) {
       return std::string("is a script whose interpreter '/usr/bin/nope' does not exist");
     },
     "No such file or directory"},
    {"dangling_link", [](const auto& slot) { fs::create_symlink("kiv-1.2", slot.path()); },
     [](const auto&) { return std::string("is a dangling symbolic link to 'kiv-1.2'"); },
     "No such file or directory"},
    // The system looks for the interpreter '/bin/sh\r'.
    {"crlf_script",
     [](const auto& slot) { write_tool(slot.path(), "#!/bin/sh\r\nexit 0\r\n", fs::perms(0755)); },
     [](const auto&) {
       return std::string(
           R"(is a script with CRLF line ends: its first line ends with a carriage return, so )"
           R"(its interpreter '/bin/sh\r' does not exist)");
     },
     "No such file or directory"},
    {"text_without_shebang",
     [](const auto& slot) { write_tool(slot.path(), "exit 0\n", fs::perms(0755)); },
     [](const auto&) { return std::string("is not a binary and does not start with '#!'"); },
     "Exec format error"},
    {"missing_directory", [](const auto& slot) { fs::remove_all(slot.path().parent_path()); },
     [](const auto& slot) {
       return "does not exist: nothing at '" + harness::path_to_utf8(slot.path().parent_path()) +
              "', the first missing directory on its path";
     },
     "No such file or directory"},
};

// The start-up failure message of the first tool run of each test.
std::string start_up_message(const std::string& test) {
  if (test == "full_hook_chain_deliver_check_idle") return "deliver failed";
  if (test.rfind("hook_idle", 0) == 0) return "failed to spawn hook-idle";
  return "failed to spawn hook-check";
}

class ToolPathTest : public testing::TestWithParam<ToolPathCase> {};

TEST_P(ToolPathTest, EveryStartUpFailureSaysWhatIsAtKivBin) {
  const ToolPathCase& c = GetParam();
  const suite_output::ToolSlot slot;
  c.arrange(slot);
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();

  const auto run =
      suite_output::run(kSlotSuite, {}, {{"TMPDIR", harness::path_to_utf8(tmp.path())}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE("suite output:\n" + run.out);
  EXPECT_EQ(run.exit_code, 101);
  const std::string line =
      "KIV_BIN '" + harness::path_to_utf8(slot.path()) + "' " + c.described(slot);
  for (const std::string& test : suite_output::listed_tests(kSlotSuite)) {
    const auto section = suite_output::section_of(run.out, test);
    ASSERT_TRUE(section) << test;
    const auto lines = suite_output::lines_of(*section);
    ASSERT_GE(lines.size(), 2u) << test;
    EXPECT_EQ(lines.back(), start_up_message(test) + ": " + c.error) << test;
    EXPECT_EQ(lines[lines.size() - 2], line) << test;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolPathTest, testing::ValuesIn(kToolPathCases),
                         [](const auto& info) { return info.param.label; });

// The suite's own SQLite steps name the database too.  A tool that keeps the whole hook contract
// and then leaves text where msg-agent's spool.db was makes the row count after hook-check fail:
// the report is SQLite's own message, and the line above it names the step and the file.
TEST(SpoolStepTest, AFailedCountNamesTheDatabaseAboveSqlitesError) {
  const suite_output::ToolSlot slot;
  write_tool(slot.path(),
             std::string("#!/bin/sh\n'") + kReferenceKiv + "' \"$@\"; status=$?\n" +
                 "[ \"$KIV_SESSION_ID\" = test-session-msg-002 ] && " +
                 "printf '%0100d' 0 > \"$ZEL_HOME/kivery/msg-agent/spool.db\"\n" + "exit $status\n",
             fs::perms(0755));
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const std::string tmpdir = harness::path_to_utf8(tmp.path());

  const auto run = suite_output::run(kSlotSuite, {}, {{"TMPDIR", tmpdir}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE("suite output:\n" + run.out);
  EXPECT_EQ(run.exit_code, 101);
  for (const std::string& test : suite_output::listed_tests(kSlotSuite)) {
    EXPECT_EQ(suite_output::result_of(run.out, test),
              test == "hook_check_drains_pending_message" ? "FAILED" : "ok")
        << test;
  }
  const auto section = suite_output::section_of(run.out, "hook_check_drains_pending_message");
  ASSERT_TRUE(section);
  const auto lines = suite_output::lines_of(*section);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "file is not a database");
  const std::regex line(
      regex_escaped("setup step failed: counting rows in spool.db at '" + tmpdir + "/") +
      R"(\.tmp[A-Za-z0-9]{6})" + regex_escaped("/.zel/kivery/msg-agent/spool.db'"));
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], line)) << lines[lines.size() - 2];
}

// A tool that, after a correct hook-check, makes msg-agent's perch or its spool.db a link out of
// the sandbox: the read-back, which opens the spool with create rights, is refused before it
// writes anything there, as a failed step naming the link and where it leads.  A link that stays
// inside the sandbox is followed, and the test passes.
TEST(SpoolStepTest, AReadBackThroughALinkOutOfTheSandboxIsRefused) {
  struct Case {
    const char* what;
    const char* replace;  // shell commands on $p, the perch, and $out, a directory outside
    const char* link;     // the link the report names, below the perch's parent; none: passes
    const char* leads;    // where it leads, below $out
  };
  const Case cases[] = {
      {"perch to a directory outside", R"(rm -rf "$p"; ln -s "$out" "$p")", "msg-agent", ""},
      {"spool.db to nothing outside", R"(rm "$p/spool.db"; ln -s "$out/spool.db" "$p/spool.db")",
       "msg-agent/spool.db", "spool.db"},
      {"perch to a directory inside", R"(mv "$p" "$p.real"; ln -s msg-agent.real "$p")", nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const harness::TempDir out = std::move(harness::TempDir::create()).value();
    const std::string outside = harness::path_to_utf8(fs::canonical(out.path()));
    const suite_output::ToolSlot slot;
    write_tool(slot.path(),
               std::string("#!/bin/sh\n'") + kReferenceKiv + "' \"$@\"; status=$?\n" +
                   "p=\"$ZEL_HOME/kivery/msg-agent\" out='" + outside + "'\n" +
                   "[ \"$KIV_SESSION_ID\" = test-session-msg-002 ] && { " + c.replace + "; }\n" +
                   "exit $status\n",
               fs::perms(0755));
    const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
    const std::string tmpdir = harness::path_to_utf8(fs::canonical(tmp.path()));

    const auto run = suite_output::run(kSlotSuite, {}, {{"TMPDIR", tmpdir}});
    ASSERT_TRUE(run.error.empty()) << run.error;
    SCOPED_TRACE("suite output:\n" + run.out);
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written outside the sandbox";
    const auto section = suite_output::section_of(run.out, "hook_check_drains_pending_message");
    if (c.link == nullptr) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_FALSE(section);
      continue;
    }
    EXPECT_EQ(run.exit_code, 101);
    ASSERT_TRUE(section);
    const auto lines = suite_output::lines_of(*section);
    ASSERT_GE(lines.size(), 2u);
    const std::string home = regex_escaped(tmpdir + "/") + R"((\.tmp[A-Za-z0-9]{6}))";
    const std::regex step(regex_escaped("setup step failed: reading '") + home +
                          regex_escaped("/.zel/kivery/msg-agent/spool.db'"));
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], step)) << lines[lines.size() - 2];
    const std::string leads = *c.leads ? outside + "/" + c.leads : outside;
    const std::regex report("'" + home +
                            regex_escaped("/.zel/kivery/" + std::string(c.link) +
                                          "' is a symbolic link to '" + leads + "', outside '") +
                            home + "'");
    EXPECT_TRUE(std::regex_match(lines.back(), report)) << lines.back();
  }
}

// What the tool leaves at the path of the session cache, where the suite reads a file.  Whatever
// it is, the read ends at once and takes no more memory than a tool's stream: the report is the
// error, the line above it names the step and the path.  The suite runs under a 1 GiB address
// space bound, so that a read without end fails fast instead of taking the machine's memory.
struct LeftFileCase {
  std::string label;
  std::string replace;  // shell commands run on $c, the session cache, after the real tool
  std::string report;
};

void PrintTo(const LeftFileCase& c, std::ostream* out) {
  *out << c.label;
}

const LeftFileCase kLeftFileCases[] = {
    {"named_pipe", "rm -f \"$c\" && mkfifo \"$c\"", "Is a named pipe, not a regular file"},
    {"link_to_dev_zero", "rm -f \"$c\" && ln -s /dev/zero \"$c\"",
     "Is a character device, not a regular file"},
    {"over_the_bound", "truncate -s 16777217 \"$c\"",
     "File too large (16777217 bytes; at most 16777216 are read)"},
};

class LeftFileTest : public testing::TestWithParam<LeftFileCase> {};

// The suite runs under a 1 GiB address space, so that a read that ignored its bound would fail
// at once instead of filling the machine's memory.  A sanitizer reserves terabytes of address
// space for its shadow memory before main, so its builds run without the bound.
#ifdef HOOK_CHAIN_SANITIZER_BUILD
constexpr const char* kAddressSpaceBound = "";
#else
constexpr const char* kAddressSpaceBound = "ulimit -v 1048576 && ";
#endif

TEST_P(LeftFileTest, TheCacheReadFailsAtOnceNamingTheStep) {
  const LeftFileCase& c = GetParam();
  const suite_output::ToolSlot slot;
  write_tool(slot.path(),
             std::string("#!/bin/sh\n'") + kReferenceKiv + "' \"$@\"; status=$?\n" +
                 "c=\"$ZEL_HOME/kivery/.session-cache\"\n" + c.replace + "\nexit $status\n",
             fs::perms(0755));
  const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
  const std::string tmpdir = harness::path_to_utf8(tmp.path());

  const std::string test = "session_cache_populated_on_lookup";
  const auto run = suite_output::run(
      "/bin/sh",
      {"-c", std::string(kAddressSpaceBound) + "exec \"$0\" \"$@\"", kSlotSuite, "--exact", test},
      {{"TMPDIR", tmpdir}}, std::chrono::seconds{60});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE("suite output:\n" + run.out + run.err);
  EXPECT_EQ(run.exit_code, 101);
  const auto section = suite_output::section_of(run.out, test);
  ASSERT_TRUE(section);
  const auto lines = suite_output::lines_of(*section);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), c.report);
  const std::regex line(
      regex_escaped("setup step failed: reading the session cache '" + tmpdir + "/") +
      R"(\.tmp[A-Za-z0-9]{6})" + regex_escaped("/.zel/kivery/.session-cache'"));
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], line)) << lines[lines.size() - 2];
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftFileTest, testing::ValuesIn(kLeftFileCases),
                         [](const auto& info) { return info.param.label; });

// A tool that makes msg-agent's perch mode 000 after hook-check: .has-messages cannot be looked
// up, so it counts as absent and that check passes; the transcript says what the look-up met,
// and the test fails only later, at the spool it can no longer open.  Root may look anywhere, so
// the suite runs as an unprivileged user, in a TMPDIR that user may write.
TEST(LockedPerchTest, ASentinelThatCannotBeQueriedIsAbsentAndTheErrorShown) {
  const auto prefix = unprivileged_prefix();
  if (!prefix) GTEST_SKIP() << "no setpriv to run the suite unprivileged: unproven";
  const suite_output::ToolSlot slot;
  write_tool(slot.path(),
             std::string("#!/bin/sh\n'") + kReferenceKiv + "' \"$@\"; status=$?\n" +
                 "[ \"$1\" = hook-check ] && [ \"$KIV_SESSION_ID\" = test-session-msg-002 ] && " +
                 "chmod 000 \"$ZEL_HOME/kivery/msg-agent\"\nexit $status\n",
             fs::perms(0755));
  Scratch scratch;
  fs::create_directory(scratch.at("tmp"));
  fs::permissions(scratch.at("tmp"), fs::perms(0777));
  const std::string tmpdir = harness::path_to_utf8(scratch.at("tmp"));

  fs::path program = kSlotSuite;
  std::vector<std::string> args;
  if (!prefix->empty()) {
    program = prefix->front();
    args.assign(prefix->begin() + 1, prefix->end());
    args.push_back(kSlotSuite);
    std::vector<std::string> list = args;
    list.push_back("--list");
    const auto listed = suite_output::run(program, list, {});
    if (listed.exit_code != 0) {
      GTEST_SKIP() << "user nobody cannot run " << kSlotSuite << ": " << listed.err << listed.error;
    }
  }
  const auto run = suite_output::run(program, args, {{"TMPDIR", tmpdir}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  SCOPED_TRACE("suite output:\n" + run.out + run.err);
  EXPECT_EQ(run.exit_code, 101);
  for (const std::string& test : suite_output::listed_tests(kSlotSuite)) {
    EXPECT_EQ(suite_output::result_of(run.out, test),
              test == "hook_check_drains_pending_message" ? "FAILED" : "ok")
        << test;
  }
  const auto section = suite_output::section_of(run.out, "hook_check_drains_pending_message");
  ASSERT_TRUE(section);
  const std::regex existence(
      regex_escaped("existence check of '" + tmpdir + "/") + R"(\.tmp[A-Za-z0-9]{6})" +
      regex_escaped("/.zel/kivery/msg-agent/.has-messages' met: Permission denied; counted as "
                    "absent"));
  const auto lines = suite_output::lines_of(*section);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, existence); }),
            1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "unable to open database file");
  for (const auto& entry : fs::directory_iterator(scratch.at("tmp"))) {
    ADD_FAILURE() << "left in TMPDIR: " << entry.path();
  }
}

}  // namespace
