// End to end through the built kiv: the command line, the message round trip, hook-idle's hands-off
// rule, and that refused ids and bad input change nothing on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "spawn.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kiv {
namespace {

using testing::EnvSetting;
using testing::RunResult;
using testing::write_file;

// Googletest builds a new fixture object for each test, so each test starts with its own temporary
// home. Every run of kiv is a separate process, so one run can affect the next only through the
// files under that home.
class Cli : public ::testing::Test {
 public:  // the fault table's setup functions reach in through a Cli&
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests need no check of
    // their own.
    if (!testing::can_spawn()) GTEST_SKIP() << "no child process helper on this platform";
  }

  RunResult kiv(const std::vector<std::string>& args, const std::string& input = "",
                std::vector<EnvSetting> env = {}) {
    // These defaults keep the developer's own variables from deciding the result. Cases that name
    // HOME or KIV_SESSION_ID again rely on the later entry winning, so the caller's settings must
    // stay at the end.
    std::vector<EnvSetting> all = {{"HOME", home_->path().string()},
                                   {"ZEL_HOME", std::nullopt},
                                   {"USERPROFILE", std::nullopt},
                                   {"KIV_SESSION_ID", std::nullopt}};
    all.insert(all.end(), env.begin(), env.end());
    return testing::run_program(KIV_BINARY, args, input, all);
  }
  RunResult check(const std::string& session = "sess") {
    // The session is pasted into the JSON without escaping, so pass no quotes or backslashes: sess
    // gives {"session_id":"sess"}.
    return kiv({"hook-check"}, R"({"session_id":")" + session + "\"}");
  }

  const testing::TempHome& home() const { return *home_; }
  // The new home is built before the old one is destroyed. References obtained from home() before
  // this call dangle afterwards.
  void fresh_home() { home_ = std::make_unique<testing::TempHome>(); }
  fs::path perch() const { return home_->kivery() / "msg-agent"; }
  // The session given here is the one check() sends by default, which is how a plain check() finds
  // this perch.
  fs::path make_agent() const { return testing::make_perch(home_->kivery(), "msg-agent", "sess"); }

 private:
  std::unique_ptr<testing::TempHome> home_ = std::make_unique<testing::TempHome>();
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
    const RunResult r = kiv(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.code) << label;
    // A search for an empty string succeeds in any output, so silence has to be tested by
    // equality.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << label;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << r.out;
    }
    // Comparing the two truth values tests both directions: bad command lines must print usage on
    // stderr, and good ones must not.
    EXPECT_EQ(r.err.find("usage: kiv") != std::string::npos, c.usage_on_stderr) << label;
  }
  // The table only looks for a substring; this demands the exact output with nothing around it.
  EXPECT_EQ(kiv({"--version"}).out, "kiv 0.1.0\n");
}

TEST_F(Cli, DeliveredMessageIsShownByTheNextHookCheckOnly) {
  make_agent();
  const RunResult delivered = kiv({"deliver", "msg-agent", "test-sender"}, "Chain test message\n");
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "");
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
  const auto stored = testing::rows(perch() / "spool.db");
  // Fatal on purpose, since the lines below index the first row.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, "Chain test message\n") << "body kept byte for byte";
  EXPECT_EQ(stored[0].from_id, "test-sender");
  EXPECT_EQ(stored[0].delivered, 0);

  const RunResult shown = check();
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.err, "");
  ASSERT_EQ(shown.out.back(), '\n');
  // The parser throws on trailing text, so this also shows that stdout holds one JSON document and
  // nothing else.
  const auto document = nlohmann::json::parse(shown.out);
  const std::string context = document["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(document["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_NE(context.find("<message from=\"test-sender\">Chain test message\n</message>"),
            std::string::npos)
      << context;
  // Searched in the raw output as well as the parsed text, so the words must appear there
  // unescaped.
  EXPECT_NE(shown.out.find("Chain test message"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  // The row stays in the spool and only its delivered mark goes from 0 to 1; the silent check
  // further down depends on that.
  EXPECT_EQ(testing::rows(perch() / "spool.db").at(0).delivered, 1);
  const std::string cache = testing::read_file(home().kivery() / ".session-cache");
  // Compared as parsed values, so spacing in the cache file does not matter.
  EXPECT_EQ(nlohmann::json::parse(cache), nlohmann::json({{"sess", "msg-agent"}}));

  EXPECT_EQ(check().out, "");
  const RunResult idle = kiv({"hook-idle"}, R"({"session_id":"sess","hook_event_name":"Stop"})");
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_EQ(idle.out, "");
  EXPECT_TRUE(fs::exists(perch() / ".idle-ready"));
  // Nothing is left to show, yet this run still has to take away the idle mark that hook-idle has
  // just made.
  EXPECT_EQ(check().out, "");
  EXPECT_FALSE(fs::exists(perch() / ".idle-ready"));
}

// One message waits in the spool, one in the inbox, and the flag is up, so a hook-idle that
// drained either place would show. The cases differ in where the session id and the data directory
// come from; the last gives a useless HOME, so it passes only if ZEL_HOME is used.
TEST_F(Cli, HookIdleMarksIdleAndLeavesMessagesAlone) {
  make_agent();
  testing::add_row(perch() / "spool.db", "friend", "Hello from integration test", 0, 0);
  write_file(perch() / "inbox" / "1797731843000000000-99999.msg",
             "__REPLY_TO__:late-sender\nLate message for idle drain");
  write_file(perch() / ".has-messages", "");
  const struct {
    const char* what;
    std::string input;
    std::vector<EnvSetting> env;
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
    // Removes the mark left by the previous case, so that each run has to create it itself.
    fs::remove(perch() / ".idle-ready");
    testing::Snapshot expected = testing::snapshot(perch());
    // The expected state is the state before plus one empty file, so any other change in the perch
    // fails the comparison.
    expected[".idle-ready"] = "";
    const RunResult r = kiv({"hook-idle"}, c.input, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(testing::snapshot(perch()), expected) << c.what;
  }
}

// Both id positions are tried with the other one valid. The last recipient would resolve to the
// real perch as a path, so only a check of the id itself can refuse it.
TEST_F(Cli, RefusedIdsWriteNothingAnywhere) {
  make_agent();
  // Made of plain letters, so its length is all there is to refuse.
  const std::string long_id(65, 'a');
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
  // Covers the whole home and not just the perch, because an id such as ../x would land outside
  // the perch.
  const testing::Snapshot before = testing::snapshot(home().path());
  for (const auto& c : cases) {
    const RunResult r = kiv({"deliver", c.recipient, c.sender}, "body\n");
    EXPECT_EQ(r.exit_code, 2) << c.recipient << " / " << c.sender;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid"), std::string::npos) << r.err;
  }
  EXPECT_EQ(testing::snapshot(home().path()), before);
}

// These ids are well formed, hence exit code 1 and not 2. The byte ff never occurs in UTF-8, and
// e2 announces a sequence of three bytes of which only two arrive.
TEST_F(Cli, DeliverRefusesUnknownAgentsAndBrokenBodies) {
  make_agent();
  const struct {
    std::string recipient, body, err_has;
  } cases[] = {
      {"nobody", "hi\n", "no such agent: nobody"},
      {"msg-agent", "bad \xff bytes", "UTF-8"},
      {"msg-agent", "cut short \xe2\x82", "UTF-8"},
  };
  const testing::Snapshot before = testing::snapshot(home().path());
  for (const auto& c : cases) {
    const RunResult r = kiv({"deliver", c.recipient, "test-sender"}, c.body);
    EXPECT_EQ(r.exit_code, 1) << c.err_has;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  EXPECT_EQ(testing::snapshot(home().path()), before);
}

// Every fault a hook can meet: exit 0, nothing on stdout, one "kiv: " line on stderr, and the
// home left exactly as it was.  The cache is warm, so even it has no reason to change.
TEST_F(Cli, HookFaultsChangeNothing) {
  const struct {
    const char* what;
    std::function<void(Cli&)> setup;
    std::string input;
    std::vector<EnvSetting> env;
    // False where the damage is in the spool or inbox; hook-idle is then not run for that case.
    bool idle_fails_too;
  } cases[] = {
      {"malformed document", {}, "{\"session_id\":", {}, true},
      {"document not an object", {}, "[\"sess\"]", {}, true},
      {"session_id not a string", {}, R"({"session_id":7})", {{"KIV_SESSION_ID", "sess"}}, true},
      {"no session id anywhere", {}, "{}", {}, true},
      {"unknown session", {}, R"({"session_id":"someone-else"})", {}, true},
      {"missing kivery", {}, R"({"session_id":"sess"})", {{"HOME", "/nonexistent-home"}}, true},
      {"corrupt spool",
       [](Cli& t) { write_file(t.perch() / "spool.db", std::string(3000, '\x5a') + "garbage"); },
       R"({"session_id":"sess"})",
       {},
       false},
      {"unreadable inbox entry",
       [](Cli& t) {
         // A directory under a message's name cannot be read as a file, even by root.
         fs::create_directory(t.perch() / "inbox" / "0-0.msg");
#ifndef _WIN32
         // Root ignores permission bits, so the locked file would be readable and prove nothing.
         if (geteuid() != 0) {
           write_file(t.perch() / "inbox" / "0-1.msg", "__REPLY_TO__:x\nlocked");
           fs::permissions(t.perch() / "inbox" / "0-1.msg", fs::perms::none);
         }
#endif
       },
       R"({"session_id":"sess"})",
       {},
       false},
  };
  for (const auto& c : cases) {
    // Damage done by one case must not reach the next.
    fresh_home();
    make_agent();
    write_file(home().kivery() / ".session-cache", R"({"sess":"msg-agent"})");
    // A good message waits beside the fault, and it must be neither shown nor consumed.
    write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:late-sender\nwaiting");
    write_file(perch() / ".has-messages", "");
    write_file(perch() / ".idle-ready", "");
    // Calling an empty std::function throws, and most cases have no setup.
    if (c.setup) c.setup(*this);
    // Taken after the setup, so the damage itself counts as part of the unchanged state.
    const testing::Snapshot before = testing::snapshot(home().path());

    std::vector<std::vector<std::string>> hooks = {{"hook-check"}};
    if (c.idle_fails_too) hooks.push_back({"hook-idle"});
    for (const auto& hook : hooks) {
      const RunResult r = kiv(hook, c.input, c.env);
      EXPECT_EQ(r.exit_code, 0) << c.what << ' ' << hook[0];
      EXPECT_EQ(r.out, "") << c.what << ' ' << hook[0];
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.err.rfind("kiv: ", 0), 0u) << c.what << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
      EXPECT_EQ(testing::snapshot(home().path()), before) << c.what << ' ' << hook[0];
    }
  }
}

}  // namespace
}  // namespace kiv
