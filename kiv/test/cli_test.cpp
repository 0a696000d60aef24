// End to end through the built kiv: the command line, the message round trip, hook-idle's hands-off
// rule, refused ids and bodies, that ordinary sessions leave no trace on stderr, and that faults
// in the hook's input are named while the hook still does what it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "kiv/test/fault_injection.hpp"
#include "kiv/test/test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;
#endif

namespace kiv {
namespace {

using test::Outcome;
using test::write_file;
using Env = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own temporary home, made with the fixture and gone with it, so nothing one
// test stores can reach another. The helpers all derive their paths from the current home_, and
// the agent id msg-agent and session id sess are fixed here and repeated literally in the tests.
class Cli : public ::testing::Test {
 protected:
  // HOME goes in front of the caller's variables. A variable named in env is struck from the unset
  // list, so that one run never asks for the same name to be both set and removed; passing
  // KIV_SESSION_ID, for instance, leaves only ZEL_HOME and USERPROFILE to be unset.
  Outcome kiv(const std::vector<std::string>& args, const std::string& input = "", Env env = {}) {
    std::vector<std::string> unset = {"ZEL_HOME", "USERPROFILE", "KIV_SESSION_ID"};
    env.insert(env.begin(), {"HOME", home_->path().string()});
    for (const auto& [name, value] : env) {
      unset.erase(std::remove(unset.begin(), unset.end(), name), unset.end());
    }
    return test::run_kiv(args, input, env, unset);
  }
  // The session id is spliced into the JSON unescaped, so it must hold no quotes or backslashes.
  Outcome check(const std::string& session = "sess") {
    return kiv({"hook-check"}, R"({"session_id":")" + session + "\"}");
  }

  const test::TempHome& home() const { return *home_; }
  // The old home is destroyed here: a reference taken from home() or an agent made before this
  // call must not be used after it. A test that calls this in a loop has to make its agents again
  // each time.
  void fresh_home() { home_ = std::make_unique<test::TempHome>(); }
  fs::path perch() const { return home_->kivery() / "msg-agent"; }
  // Binds the agent to sess, the session check() asks for by default; without it a check has no
  // agent whose messages it could show.
  fs::path make_agent() const { return test::make_perch(home_->kivery(), "msg-agent", "sess"); }

 private:
  std::unique_ptr<test::TempHome> home_ = std::make_unique<test::TempHome>();
};

TEST_F(Cli, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out_has;  // empty: stdout must be empty
    bool usage_on_stderr;
  } cases[] = {
      {{"--help"}, 0, "usage: kiv", false},
      {{"--version"}, 0, "kiv 0.1.0\n", false},
      {{}, 2, "", true},
      {{"bogus"}, 2, "", true},
      {{"deliver", "only-one"}, 2, "", true},
      {{"hook-check", "extra"}, 2, "", true},
  };
  for (const auto& c : cases) {
    const Outcome r = kiv(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    // Searching for an empty string succeeds at position 0 in any output, so an empty expectation
    // needs its own comparison.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << label;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << r.out;
    }
    // Compared as two booleans, so usage text on stderr also fails the cases that should not print
    // it there.
    EXPECT_EQ(r.err.find("usage: kiv") != std::string::npos, c.usage_on_stderr) << label;
  }
  // The table only looks for a substring; this pins the whole version output, with nothing before
  // or after it.
  EXPECT_EQ(kiv({"--version"}).out, "kiv 0.1.0\n");
}

TEST_F(Cli, DeliveredMessageIsShownByTheNextHookCheckOnly) {
  make_agent();
  const Outcome delivered = kiv({"deliver", "msg-agent", "test-sender"}, "Chain test message\n");
  ASSERT_EQ(delivered.code, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "");
  EXPECT_EQ(delivered.err, "");
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
  // Looks into the database directly, before any hook has run, so a fault in storing is told apart
  // from a fault in showing.
  const auto stored = test::rows(perch() / "spool.db");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, "Chain test message\n") << "body kept byte for byte";
  EXPECT_EQ(stored[0].from_id, "test-sender");
  EXPECT_EQ(stored[0].delivered, 0);

  const Outcome shown = check();
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.err, "");
  // Both assertions must stop the test: back() on an empty string is undefined, and the parse
  // below needs a document.
  ASSERT_FALSE(shown.out.empty());
  ASSERT_EQ(shown.out.back(), '\n');
  const auto document = nlohmann::json::parse(shown.out);
  const std::string context = document["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(document["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_NE(context.find("<message from=\"test-sender\">Chain test message\n</message>"),
            std::string::npos)
      << context;
  // Showing the message takes the flag down, while its row stays in the spool and only changes
  // delivered from 0 to 1. That mark is what keeps the next check silent.
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  EXPECT_EQ(test::rows(perch() / "spool.db").at(0).delivered, 1);
  const std::string cache = test::read_file(home().kivery() / ".session-cache");
  EXPECT_EQ(nlohmann::json::parse(cache), nlohmann::json({{"sess", "msg-agent"}}));
  EXPECT_TRUE(fs::is_empty(perch() / ".handover")) << "nothing left in the holding place";

  EXPECT_EQ(check().out, "");
  const Outcome idle = kiv({"hook-idle"}, R"({"session_id":"sess","hook_event_name":"Stop"})");
  EXPECT_EQ(idle.code, 0);
  EXPECT_EQ(idle.out, "");
  // The idle mark lasts until the next hook-check, which removes it even when it has no message to
  // show.
  EXPECT_TRUE(fs::exists(perch() / ".idle-ready"));
  EXPECT_EQ(check().out, "");
  EXPECT_FALSE(fs::exists(perch() / ".idle-ready"));
}

#ifndef _WIN32
// Other local users must not read anyone's messages, whatever the umask lets through.
TEST_F(Cli, EverythingKivCreatesIsPrivate) {
  make_agent();
  write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:s\nfrom the inbox");
  ASSERT_EQ(kiv({"deliver", "msg-agent", "s"}, "from the spool").code, 0);
  // The order of these steps matters. The check empties the inbox and takes down the flag, and it
  // would also remove an idle mark, so hook-idle has to come after it; the second deliver then
  // raises the flag again for the table below to find.
  ASSERT_NE(check().out.find("from the inbox"), std::string::npos);
  ASSERT_EQ(kiv({"hook-idle"}, R"({"session_id":"sess"})").code, 0);
  ASSERT_EQ(kiv({"deliver", "msg-agent", "s"}, "again").code, 0);
  const struct {
    fs::path path;
    fs::perms mode;
  } created[] = {
      {perch() / "spool.db", fs::perms::owner_read | fs::perms::owner_write},
      {perch() / ".has-messages", fs::perms::owner_read | fs::perms::owner_write},
      {perch() / ".idle-ready", fs::perms::owner_read | fs::perms::owner_write},
      {home().kivery() / ".session-cache", fs::perms::owner_read | fs::perms::owner_write},
      {home().kivery() / ".session-cache.lock", fs::perms::owner_read | fs::perms::owner_write},
      {perch() / "delivered", fs::perms::owner_all},
      {perch() / ".handover", fs::perms::owner_all},
  };
  for (const auto& c : created) {
    // An exact comparison: a file with mode 0644 fails, and so does one with 0400. A path that was
    // never created has unknown permissions and fails as well.
    EXPECT_EQ(fs::status(c.path).permissions(), c.mode) << c.path;
  }
}
#endif

#ifndef _WIN32
// What a pipe holds when full: Linux says; elsewhere the 64 KiB a pipe grows to on macOS and the
// BSDs.
int pipe_capacity([[maybe_unused]] int fd) {
#ifdef F_GETPIPE_SZ
  return ::fcntl(fd, F_GETPIPE_SZ);
#else
  return 64 * 1024;
#endif
}

// A host may hand kiv a non-blocking stdout.  The reader here comes only once the pipe is full (or
// kiv has ended), so every byte past the pipe's capacity is written while the pipe says EAGAIN:
// the whole document must still come out, and the message must count as shown.
TEST_F(Cli, ANonBlockingStdoutStillGetsTheWholeDocument) {
  make_agent();
  // Larger than the pipe on purpose: with a capacity of 64 KiB, at least 262144 - 65536 = 196608
  // bytes are still unwritten when the pipe first fills.
  const std::string body(256 * 1024, 'n');
  write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:s\n" + body);
  int in[2], out[2];
  // Close-on-exec keeps the test's ends out of the child. Were in[1] inherited, kiv would hold its
  // own stdin open and never see its end. The copies made by dup2 onto 0 and 1 do not carry the
  // flag.
  ASSERT_TRUE(test::cloexec_pipe(in));
  ASSERT_TRUE(test::cloexec_pipe(out));
  // O_NONBLOCK belongs to the open file description, so the child's stdout, a duplicate of out[1],
  // has it too. The reading end is a separate description and still blocks, which the read loop
  // below relies on.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> strings = {kReferenceKiv, "hook-check"};
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"HOME=" + home().path().string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    for (const char* skip : {"HOME=", "ZEL_HOME=", "KIV_SESSION_ID="}) {
      // Leaves both the inner loop and the rest of this round; a continue here would only try the
      // next prefix and the variable would still be copied.
      if (text.rfind(skip, 0) == 0) goto next;
    }
    environment.push_back(text);
  next:;
  }
  // Pointers are taken only once the list is complete, since growing the vector moves its strings
  // and could leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so success is 0.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  // Next the parent drops its copies of the child's ends. While it held out[1], the read loop
  // could never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  const std::string document = R"({"session_id":"sess"})";
  // The document is a few bytes and fits the empty pipe, so one write takes it whole without
  // waiting for kiv to read.
  ASSERT_EQ(::write(in[1], document.data(), document.size()),
            static_cast<ssize_t>(document.size()));
  ::close(in[1]);

  // Full, or kiv gone: either way what is in the pipe is all that came without a reader.
  int status = 0;
  // Records that the child has already been reaped, because a second waitpid for it would fail.
  bool ended = false;
  for (int queued = 0; !ended;) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    // The floor of 4096 matters if the capacity query fails: it then yields -1, which even an
    // empty pipe would satisfy.
    if (ended || (::ioctl(out[0], FIONREAD, &queued) == 0 && queued >= 4096 &&
                  pipe_capacity(out[0]) <= queued)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Waiting comes after draining. The other way round, kiv would wait for room in the pipe and the
  // test for kiv to exit.
  if (!ended) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  // With exceptions off, broken JSON comes back as a discarded value, so the failure can report
  // the size instead of dumping a quarter of a megabyte.
  const auto parsed = nlohmann::json::parse(got, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << got.size() << " bytes of broken JSON";
  // Searching the raw text works because a run of plain letters needs no escaping in JSON.
  EXPECT_NE(got.find(body), std::string::npos);
  EXPECT_TRUE(fs::exists(perch() / "delivered" / "1-1.msg"));
  EXPECT_EQ(check().out, "") << "shown once";
}
#endif

TEST_F(Cli, HookIdleMarksIdleAndLeavesMessagesAlone) {
  make_agent();
  test::add_row(perch() / "spool.db", "friend", "Hello from integration test", 0, 0);
  write_file(perch() / "inbox" / "1797731843000000000-99999.msg",
             "__REPLY_TO__:late-sender\nLate message for idle drain");
  write_file(perch() / ".has-messages", "");
  // The session comes from the document, or from KIV_SESSION_ID when stdin is empty or names none.
  // The last case finds the data root through ZEL_HOME and adds a HOME that leads nowhere.
  const struct {
    const char* what;
    std::string input;
    Env env;
  } cases[] = {
      {"document", R"({"session_id":"sess","hook_event_name":"Stop"})", {}},
      {"KIV_SESSION_ID, empty stdin", "", {{"KIV_SESSION_ID", "sess"}}},
      {"document without session_id",
       R"({"hook_event_name":"Stop"})",
       {{"KIV_SESSION_ID", "sess"}}},
      {"ZEL_HOME",
       R"({"session_id":"sess"})",
       {{"ZEL_HOME", home().root().string()}, {"HOME", "/nonexistent"}}},
  };
  for (const auto& c : cases) {
    // Removed before the snapshot, so each case must create the mark itself. The expected state is
    // then that snapshot plus one empty file; a changed row, a moved inbox file or a lowered flag
    // would show as a difference.
    fs::remove(perch() / ".idle-ready");
    test::Snapshot expected = test::snapshot(perch());
    expected[".idle-ready"] = "";
    const Outcome r = kiv({"hook-idle"}, c.input, c.env);
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(test::snapshot(perch()), expected) << c.what;
  }
}

TEST_F(Cli, RefusedIdsWriteNothingAnywhere) {
  make_agent();
  // Made of allowed characters only, so its length is the sole reason to refuse it.
  const std::string long_id(65, 'a');
  // Each bad id is paired with a good one, first as recipient and then as sender, so a refusal has
  // one cause. The last entry would resolve to the real perch as a path, so the id must be refused
  // as text.
  const struct {
    std::string recipient, sender;
  } cases[] = {
      {"../x", "test-sender"},
      {"a/b", "test-sender"},
      {".hidden", "test-sender"},
      {"", "test-sender"},
      {long_id, "test-sender"},
      {"msg-agent", "../x"},
      {"msg-agent", "a/b"},
      {"msg-agent", ".hidden"},
      {"msg-agent", ""},
      {"msg-agent", long_id},
      {"..", "s"},
      {"msg-agent/../msg-agent", "s"},
  };
  // Covers the whole home and not just the perch, because an id such as ../x would write outside
  // it.
  const test::Snapshot before = test::snapshot(home().path());
  for (const auto& c : cases) {
    const Outcome r = kiv({"deliver", c.recipient, c.sender}, "body\n");
    // A malformed id exits with 2, like a usage error; an unknown agent or a bad body exits with
    // 1.
    EXPECT_EQ(r.code, 2) << c.recipient << " / " << c.sender;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::snapshot(home().path()), before);
}

// Every refusal comes after the whole body was read, so a sender still writing never meets a
// closed pipe; and a refused message leaves nothing behind.
TEST_F(Cli, DeliverRefusesUnknownAgentsAndBadBodiesAfterReadingThem) {
  make_agent();
  const std::string big(4 * (1 << 20), 'x');
  // The sizes sit on both sides of the limit: 1048576 bytes pass the size check and fail only for
  // the unknown agent, while 1048577 are too many. The byte ff never occurs in UTF-8, and e2 82 is
  // a three-byte sequence missing its last byte.
  const struct {
    std::string recipient, body, err_has;
  } cases[] = {
      {"nobody", "hi\n", "no such agent: nobody"},
      {"nobody", std::string(1 << 20, 'x'), "no such agent: nobody"},
      {"msg-agent", "bad \xff bytes", "UTF-8"},
      {"msg-agent", "cut short \xe2\x82", "UTF-8"},
      {"msg-agent", std::string((1 << 20) + 1, 'x'), "larger than 1 MiB"},
      {"msg-agent", big, "larger than 1 MiB"},
  };
  const test::Snapshot before = test::snapshot(home().path());
  for (const auto& c : cases) {
    const Outcome r = kiv({"deliver", c.recipient, "test-sender"}, c.body);
    EXPECT_EQ(r.code, 1) << c.err_has << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Has to precede the accepted delivery below, which does change the home.
  EXPECT_EQ(test::snapshot(home().path()), before);

  const std::string largest(1 << 20, 'y');
  ASSERT_EQ(kiv({"deliver", "msg-agent", "test-sender"}, largest).code, 0);
  EXPECT_EQ(test::rows(perch() / "spool.db").at(0).body, largest);
}

// A message stored is delivered, whether or not the flag could go up: the sender is told of the
// flag, and must not send again.
TEST_F(Cli, DeliverSucceedsWhenOnlyTheFlagCouldNotBeRaised) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  make_agent();
  // Does not go through the fixture's kiv(), so HOME and the variables to unset are spelled out
  // again. The injected error hits opening the flag file, leaving the spool to be written
  // normally.
  const Outcome r = fault::run_kiv(
      {"openat", ".has-messages", "error=EDQUOT"}, {"deliver", "msg-agent", "s"}, "stored anyway",
      {{"HOME", home().path().string()}}, {"ZEL_HOME", "USERPROFILE", "KIV_SESSION_ID"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("message stored, but msg-agent was not told"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  ASSERT_EQ(test::rows(perch() / "spool.db").size(), 1u);
  // The check finds the row although no flag was ever raised, so a missing flag delays a message
  // but does not lose it.
  EXPECT_NE(check().out.find("stored anyway"), std::string::npos);
}

// Most sessions are no agent's, and most homes have no kivery: that is no fault, and a hook that
// runs at every prompt must say nothing about it.
TEST_F(Cli, SessionsThatAreNoAgentsLeaveNoTrace) {
  const struct {
    const char* what;
    int agents;  // -1: no data root at all; 0: a data root without a kivery
  } cases[] = {{"no data root", -1}, {"no kivery", 0}, {"one agent", 1}, {"many agents", 40}};
  for (const auto& c : cases) {
    fresh_home();
    if (c.agents == 0) fs::create_directories(home().root());
    for (int i = 0; i < c.agents; ++i) {
      test::make_perch(home().kivery(), "agent-" + std::to_string(i),
                       "session-" + std::to_string(i));
    }
    const test::Snapshot before = test::snapshot(home().path());
    for (int round = 0; round < 2; ++round) {  // the second may use what the first recorded
      for (const char* hook : {"hook-check", "hook-idle"}) {
        const Outcome r = kiv({hook}, R"({"session_id":"someone-else"})");
        EXPECT_EQ(r.code, 0) << c.what << ' ' << hook;
        EXPECT_EQ(r.out, "") << c.what << ' ' << hook;
        EXPECT_EQ(r.err, "") << c.what << ' ' << hook;
      }
    }
    test::Snapshot after = test::snapshot(home().path());
    // The record of misses and its lock are all that may appear.
    after.erase(".zel/.session-misses");
    after.erase(".zel/.session-misses.lock");
    EXPECT_EQ(after, before) << c.what;
  }
}

// Faults in the hook's input are named in one line; where KIV_SESSION_ID names the session the
// hook still does its work, and where nothing does, nothing changes.
TEST_F(Cli, FaultyHookInputIsNamedAndKivSessionIdStandsIn) {
  // Only a document that simply lacks an id is no fault once KIV_SESSION_ID supplies one; the
  // others are still reported. The oversized input is valid JSON after 9437184 spaces, against a
  // bound of 8388608, so size is all that is wrong with it.
  const struct {
    const char* what;
    std::string input;
    const char* err_alone;     // what stderr says without KIV_SESSION_ID
    const char* err_with_env;  // ... and with it; nullptr: nothing
  } cases[] = {
      {"malformed document", "{\"session_id\":", "not valid JSON", "not valid JSON"},
      {"document not an object", "[\"sess\"]", "not a JSON object", "not a JSON object"},
      {"session_id not a string", R"({"session_id":7})", "not a string", "not a string"},
      {"document over its bound", std::string(9 << 20, ' ') + R"({"session_id":"x"})",
       "larger than 8 MiB", "larger than 8 MiB"},
      {"no session id in the document", "{}", "no session id", nullptr},
  };
  for (const bool with_env : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.what) + (with_env ? ", KIV_SESSION_ID" : "");
      fresh_home();
      make_agent();
      // Sets the scene of a session already known, with a message waiting and the flag up, so that
      // there is both work to do and state that could be disturbed.
      write_file(home().kivery() / ".session-cache", R"({"sess":"msg-agent"})");
      write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:late-sender\nwaiting");
      write_file(perch() / ".has-messages", "");
      const test::Snapshot before = test::snapshot(home().path());
      Env env;
      if (with_env) env.emplace_back("KIV_SESSION_ID", "sess");
      const Outcome r = kiv({"hook-check"}, c.input, env);
      EXPECT_EQ(r.code, 0) << label;
      const char* err_has = with_env ? c.err_with_env : c.err_alone;
      if (err_has == nullptr) {
        EXPECT_EQ(r.err, "") << label;
      } else {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(r.err.rfind("kiv: ", 0), 0u) << label << ": " << r.err;
        EXPECT_NE(r.err.find(err_has), std::string::npos) << label << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
      }
      if (with_env) {
        EXPECT_NE(r.out.find("waiting"), std::string::npos) << label;
      } else {
        EXPECT_EQ(r.out, "") << label;
        // Without a session the message must stay in the inbox and the flag stay up, ready for a
        // later hook with sound input.
        EXPECT_EQ(test::snapshot(home().path()), before) << label;
      }
    }
  }
}

}  // namespace
}  // namespace kiv
