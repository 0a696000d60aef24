// Inbox files: how a file's content splits into sender and body, and that hook-check claims each
// *.msg into delivered/ exactly once, in name order, deleting nothing and leaving other files be.
#include <gtest/gtest.h>

#include "kiv/inbox.hpp"
#include "kiv/test/test_support.hpp"

namespace kiv {
namespace {

using test::read_file;
using test::write_file;

// Splitting is checked on plain strings first, then claiming is checked through hook-check on a
// temporary home. The InboxClaim fixture holds one perch whose session the hook input names; its
// tests lay files in inbox/, call check(), and compare both the output and what then stands in
// delivered/. A second check() that prints nothing shows that a claimed file is not offered again.
TEST(MessageFile, SplitsTheReplyToLineFromTheBody) {
  // The prefix counts only at byte 0 and only when a line feed ends its line. A leading space or a
  // missing line feed leaves the whole content as the body with no sender, and a second such line
  // stays in the body.
  const struct {
    std::string content;
    std::optional<std::string> sender;
    std::string body;
  } cases[] = {
      {"__REPLY_TO__:late-sender\nLate message for idle drain", "late-sender",
       "Late message for idle drain"},
      {"__REPLY_TO__:s\nline one\nline two\n", "s", "line one\nline two\n"},
      {"__REPLY_TO__:s\n", "s", ""},
      {"__REPLY_TO__:s\n__REPLY_TO__:t\nx", "s", "__REPLY_TO__:t\nx"},
      {"__REPLY_TO__:no line feed", std::nullopt, "__REPLY_TO__:no line feed"},
      {"just a body", std::nullopt, "just a body"},
      {" __REPLY_TO__:s\nx", std::nullopt, " __REPLY_TO__:s\nx"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Message message = parse_message_file(c.content);
    EXPECT_EQ(message.sender, c.sender) << c.content;
    EXPECT_EQ(message.body, c.body) << c.content;
  }
}

class InboxClaim : public ::testing::Test {
 protected:
  InboxClaim() : perch_(test::make_perch(home_.kivery(), "agent", "sess")) {
    // Only ZEL_HOME is set, which is enough for the hook to find the temporary data root.
    env_.zel_home = home_.root();
  }
  test::Outcome check() { return test::run_here({"hook-check"}, env_, R"({"session_id":"sess"})"); }
  fs::path inbox() const { return perch_ / "inbox"; }
  fs::path delivered() const { return perch_ / "delivered"; }

 private:
  // Declared before perch_, whose initialiser creates its directory inside this home.
  test::TempHome home_;
  fs::path perch_;
  Environment env_;
};

TEST_F(InboxClaim, ClaimsMessageFilesOnceInNameOrderAndKeepsThem) {
  const std::string later = "__REPLY_TO__:b\nsecond";
  const std::string earlier = "__REPLY_TO__:a\nfirst";
  const std::string anonymous = "no reply line";
  // Written in the order 2, 1, 3, so the order in the output cannot come from the order of
  // creation.
  write_file(inbox() / "1700000000000000002-1.msg", later);
  write_file(inbox() / "1700000000000000001-7.msg", earlier);
  write_file(inbox() / "1700000000000000003-1.msg", anonymous);
  // None of these ends in exactly .msg: the match minds case, a further suffix rules a name out,
  // and a bare msg has no dot.
  const std::string bystanders[] = {"note.txt", "upper.MSG", "half.msg.tmp", "msg"};
  for (const std::string& name : bystanders) write_file(inbox() / name, "__REPLY_TO__:x\nhidden");

  const auto first = check();
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "");
  // The text is searched as raw JSON, where the quotes around the sender carry a backslash.
  const auto a = first.out.find("<message from=\\\"a\\\">first</message>");
  const auto b = first.out.find("<message from=\\\"b\\\">second</message>");
  const auto c = first.out.find("<message>no reply line</message>");
  ASSERT_NE(a, std::string::npos) << first.out;
  ASSERT_NE(b, std::string::npos) << first.out;
  ASSERT_NE(c, std::string::npos) << first.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(first.out.find("hidden"), std::string::npos);

  EXPECT_EQ(read_file(delivered() / "1700000000000000001-7.msg"), earlier);
  EXPECT_EQ(read_file(delivered() / "1700000000000000002-1.msg"), later);
  EXPECT_EQ(read_file(delivered() / "1700000000000000003-1.msg"), anonymous);
  for (const std::string& name : bystanders) EXPECT_TRUE(fs::exists(inbox() / name)) << name;
  // Four bystanders and nothing else: claimed files are moved, not copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox()), {}), 4);

  EXPECT_EQ(check().out, "");
}

// Both files are called 5-1.msg, so the new one has to take another name in delivered/, which then
// holds two files. Only the newly claimed one is shown.
TEST_F(InboxClaim, AnEarlierDeliveredFileOfTheSameNameIsNotOverwritten) {
  fs::create_directories(delivered());
  write_file(delivered() / "5-1.msg", "__REPLY_TO__:old\nshown long ago");
  write_file(inbox() / "5-1.msg", "__REPLY_TO__:new\nshown now");
  const auto outcome = check();
  EXPECT_NE(outcome.out.find("shown now"), std::string::npos);
  EXPECT_EQ(outcome.out.find("shown long ago"), std::string::npos);
  EXPECT_EQ(read_file(delivered() / "5-1.msg"), "__REPLY_TO__:old\nshown long ago");
  EXPECT_EQ(std::distance(fs::directory_iterator(delivered()), {}), 2);
  EXPECT_TRUE(fs::is_empty(inbox()));
}

// A sender that always uses one name fills delivered/ with its copies; the next one must still
// move on there, or it would be offered again at every prompt.
TEST_F(InboxClaim, AFileWhoseNameIsTakenManyTimesOverStillMovesOnAndIsShownOnce) {
  fs::create_directories(delivered());
  write_file(delivered() / "reply.msg", "");
  // With reply.msg itself this makes 1000 taken names, up to reply~999.msg, so the claim must find
  // a free one beyond them and bring the count to 1001.
  for (int copy = 1; copy < 1000; ++copy) {
    write_file(delivered() / ("reply~" + std::to_string(copy) + ".msg"), "");
  }
  write_file(inbox() / "reply.msg", "__REPLY_TO__:s\nonce more");
  const auto first = check();
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("once more"), std::string::npos) << first.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(delivered()), {}), 1001);
  // This directory lies beside inbox/ in the perch; a file remaining in it would be neither
  // waiting nor delivered.
  EXPECT_TRUE(fs::is_empty(inbox().parent_path() / ".handover"));
  EXPECT_EQ(check().out, "");
}

}  // namespace
}  // namespace kiv
