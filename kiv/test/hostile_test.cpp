// Hostile entries in a perch and its kivery, as someone with write access to the data root could
// lay them down: each must cost only itself.  The hook ends (a generous bound only catches a
// hang), exits 0, hands over the good messages around the entry, changes nothing outside the data
// root (a canary directory beside it), leaves the entry where it is and names it; the agent is
// told once, and a deliver at the same moment still succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "kiv/test/test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kiv {
namespace {

using test::Outcome;
using test::write_file;

// Each case lays one bad entry into a fresh Home and then runs kiv three times: a hook-check
// racing a deliver on another thread, a second hook-check, and a hook-idle. What should survive is
// data in Case, so one test body serves every entry and a new kind of entry needs only a new row
// in cases(). Output, exit codes and a snapshot of the canary directory are compared with that
// row. The bound here goes into every run and comes back as timed_out.
constexpr auto kHangBound = std::chrono::seconds(20);

// Members are initialised in declaration order, and perch and canary are built from home, so home
// has to stay first.
struct Home {
  test::TempHome home;
  fs::path perch = test::make_perch(home.kivery(), "msg-agent", "sess");
  fs::path canary = home.path() / "canary";  // outside the data root

  // The canary copies the shapes kiv looks for: an inbox, .msg files, marker files, an empty
  // database. A link followed out of the root would therefore find something to read, claim or
  // delete, and it would show as the word secret or canary in the output or as a changed snapshot.
  Home() {
    fs::create_directories(canary / "inbox");
    write_file(canary / "secret.txt", "secret outside the root");
    write_file(canary / "empty.db", "");
    write_file(canary / "0000-1.msg", "__REPLY_TO__:x\ncanary message");
    write_file(canary / "inbox" / "0000-2.msg", "__REPLY_TO__:x\ncanary inbox message");
    write_file(canary / ".has-messages", "");
    write_file(canary / ".idle-ready", "");
    // With this entry the lookup of sess is a trusted hit and needs neither a scan nor the lock.
    write_file(home.kivery() / ".session-cache", R"({"sess":"msg-agent"})");
    // This becomes row 1, so the oversized row that one case adds is reported as row 2.
    test::add_row(perch / "spool.db", "friend", "good row", 0, 0);
    // The name sorts after the 0001-1.msg that the cases plant, so this file is reached only by
    // getting past the bad one.
    write_file(perch / "inbox" / "0002-1.msg", "__REPLY_TO__:friend\ngood file");
  }

  // ZEL_HOME would win over HOME, so it is listed among the variables kept out of the run;
  // otherwise a developer's own setting would redirect the test to another data root.
  Outcome run(const std::string& hook) const {
    return test::run_kiv({hook}, R"({"session_id":"sess"})", {{"HOME", home.path().string()}},
                         {"ZEL_HOME", "USERPROFILE", "KIV_SESSION_ID"}, kHangBound);
  }
  // Uses the same environment as run(), so both processes meet in the same perch.
  Outcome deliver(const std::string& body) const {
    return test::run_kiv({"deliver", "msg-agent", "sender"}, body, {{"HOME", home.path().string()}},
                         {"ZEL_HOME", "USERPROFILE", "KIV_SESSION_ID"}, kHangBound);
  }
};

#ifndef _WIN32
// Clears the name first because mkfifo fails on one that exists. No writer ever opens the other
// end, so a plain blocking open for reading would wait until kHangBound.
void fifo(const fs::path& path) {
  fs::remove_all(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// remove_all takes away a link itself, not what it points to, and the target need not exist, which
// is how the dangling cases are made.
void replace_with_link(const fs::path& path, const fs::path& target) {
  fs::remove_all(path);
  fs::create_symlink(target, path);
}
#endif

// The flags are separate because damage spreads differently: a spoiled spool costs the row but not
// the file, a spoiled inbox or delivered costs the file but not the row. Rows are filled by
// position, so the field order must match the initialisers.
struct Case {
  const char* what;
  std::function<void(const Home&)> plant;
  fs::path entry;          // relative to the home: must still be there afterwards
  std::string named;       // stderr names it so
  bool row_shown;          // the good spool row is handed over
  // False when delivered is unusable as well as when inbox is, since a file is handed over by
  // claiming it into delivered.
  bool file_shown;         // the good inbox file is handed over
  // False where the trouble touches only the session lookup (cache, lock, another perch): no
  // message of this agent is held back, so naming it on stderr is enough.
  bool told;               // the agent gets a notice
  // False for each case that spoils spool.db or a file beside it, except the oversized row, where
  // the database itself still works.
  bool deliver_ok = true;  // a deliver at the same time succeeds
};

// The table is built when tests are registered, before any Home exists, so entry paths are
// relative and the test joins them to its own home.
std::vector<Case> cases() {
  const fs::path perch = fs::path(".zel") / "kivery" / "msg-agent";
  const fs::path bad_msg = perch / "inbox" / "0001-1.msg";
  std::vector<Case> all = {
      {"directory as a message",
       [](const Home& h) { fs::create_directories(h.perch / "inbox" / "0001-1.msg"); }, bad_msg,
       "0001-1.msg: not a regular file", true, true, true},
      {"oversized message",
       [](const Home& h) {
         // That is 1,049,576 bytes. Each '<' would also grow to the four bytes of &lt; once
         // escaped, which makes it an expensive filler.
         write_file(h.perch / "inbox" / "0001-1.msg", std::string((1 << 20) + 1000, '<'));
       },
       bad_msg, "0001-1.msg: larger than its size bound", true, true, true},
      {"corrupt spool",
       [](const Home& h) {
         std::string noise(8192, '\0');
         // A fixed pattern keeps the run repeatable. It starts 7, 138, 13 (269 cut to a byte),
         // which cannot be mistaken for the text header of an SQLite database.
         for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
         write_file(h.perch / "spool.db", noise);
       },
       perch / "spool.db", "spool.db: file is not a database", false, true, true, false},
      {"oversized spool row",
       [](const Home& h) {
         // Only this row is over the bound, so the good row is still shown and the deliver still
         // works.
         test::add_row(h.perch / "spool.db", "friend", std::string((1 << 20) + 200, 'x'), 0, 0);
       },
       perch / "spool.db", "spool.db row 2: larger than its size bound", true, true, true},
      {"spool as a directory",
       [](const Home& h) {
         // A directory cannot be created over an existing file.
         fs::remove(h.perch / "spool.db");
         fs::create_directory(h.perch / "spool.db");
       },
       perch / "spool.db", "spool.db: not a regular file", false, true, true, false},
  };
#ifndef _WIN32
  // Every link is expected to be named as a link whatever it points to, be it a file, a device, a
  // directory or nothing, so the refusal must not depend on the target.
  const std::vector<Case> posix = {
      {"FIFO as a message", [](const Home& h) { fifo(h.perch / "inbox" / "0001-1.msg"); }, bad_msg,
       "0001-1.msg: not a regular file", true, true, true},
      {"dangling link as a message",
       [](const Home& h) {
         replace_with_link(h.perch / "inbox" / "0001-1.msg", h.canary / "missing.msg");
       },
       bad_msg, "0001-1.msg: a symbolic link", true, true, true},
      {"message linked outside",
       [](const Home& h) {
         replace_with_link(h.perch / "inbox" / "0001-1.msg", h.canary / "secret.txt");
       },
       bad_msg, "0001-1.msg: a symbolic link", true, true, true},
      {"message linked to a device",
       [](const Home& h) { replace_with_link(h.perch / "inbox" / "0001-1.msg", "/dev/zero"); },
       bad_msg, "0001-1.msg: a symbolic link", true, true, true},
      {"spool linked outside",
       [](const Home& h) { replace_with_link(h.perch / "spool.db", h.canary / "empty.db"); },
       perch / "spool.db", "spool.db: a symbolic link", false, true, true, false},
      {"spool linked to nothing",
       [](const Home& h) { replace_with_link(h.perch / "spool.db", h.canary / "missing.db"); },
       perch / "spool.db", "spool.db: a symbolic link", false, true, true, false},
      {"FIFO as the spool", [](const Home& h) { fifo(h.perch / "spool.db"); }, perch / "spool.db",
       "spool.db: not a regular file", false, true, true, false},
      // SQLite's files beside the spool: opened by nothing but SQLite, and never blocking it.
      {"FIFO as the spool's journal", [](const Home& h) { fifo(h.perch / "spool.db-journal"); },
       perch / "spool.db-journal", "spool.db-journal: not a regular file", false, true, true,
       false},
      {"FIFO as the spool's WAL", [](const Home& h) { fifo(h.perch / "spool.db-wal"); },
       perch / "spool.db-wal", "spool.db-wal: not a regular file", false, true, true, false},
      {"FIFO as the spool's shared memory", [](const Home& h) { fifo(h.perch / "spool.db-shm"); },
       perch / "spool.db-shm", "spool.db-shm: not a regular file", false, true, true, false},
      {"spool's journal linked outside",
       [](const Home& h) {
         // SQLite takes a file of this name for its rollback journal and may read or truncate it,
         // which through the link would reach secret.txt. The good row is expected to stay back
         // although spool.db itself is intact.
         replace_with_link(h.perch / "spool.db-journal", h.canary / "secret.txt");
       },
       perch / "spool.db-journal", "spool.db-journal: a symbolic link", false, true, true, false},
      {"inbox linked outside",
       [](const Home& h) { replace_with_link(h.perch / "inbox", h.canary / "inbox"); },
       perch / "inbox", "inbox: a symbolic link", true, false, true},
      {"delivered linked outside",
       [](const Home& h) { replace_with_link(h.perch / "delivered", h.canary); },
       perch / "delivered", "delivered: a symbolic link", true, false, true},
      {"FIFO as the inbox", [](const Home& h) { fifo(h.perch / "inbox"); }, perch / "inbox",
       "inbox: not a directory", true, false, true},
      {"inbox linked to nothing",
       [](const Home& h) { replace_with_link(h.perch / "inbox", h.canary / "missing"); },
       perch / "inbox", "inbox: a symbolic link", true, false, true},
      {"FIFO as delivered", [](const Home& h) { fifo(h.perch / "delivered"); }, perch / "delivered",
       "delivered: not a directory", true, false, true},
      {"delivered linked to nothing",
       [](const Home& h) { replace_with_link(h.perch / "delivered", h.canary / "missing"); },
       perch / "delivered", "delivered: a symbolic link", true, false, true},
      {"cache lock linked outside",
       [](const Home& h) {
         // Without the cache the hook has to scan and then take the lock to record its answer; a
         // cached hit would leave the lock untouched.
         fs::remove(h.home.kivery() / ".session-cache");
         replace_with_link(h.home.kivery() / ".session-cache.lock", h.canary / "secret.txt");
       },
       fs::path(".zel") / "kivery" / ".session-cache.lock", ".session-cache.lock: a symbolic link",
       true, true, false},
      {"FIFO as the cache lock",
       [](const Home& h) {
         fs::remove(h.home.kivery() / ".session-cache");
         fifo(h.home.kivery() / ".session-cache.lock");
       },
       fs::path(".zel") / "kivery" / ".session-cache.lock",
       ".session-cache.lock: not a regular file", true, true, false},
      {"cache lock linked to nothing",
       [](const Home& h) {
         fs::remove(h.home.kivery() / ".session-cache");
         // Opening the lock through this link with creation allowed would make a new file in the
         // canary, which the snapshot would show.
         replace_with_link(h.home.kivery() / ".session-cache.lock", h.canary / "lock");
       },
       fs::path(".zel") / "kivery" / ".session-cache.lock", ".session-cache.lock: a symbolic link",
       true, true, false},
      {"FIFO as the session cache", [](const Home& h) { fifo(h.home.kivery() / ".session-cache"); },
       fs::path(".zel") / "kivery" / ".session-cache", ".session-cache: not a regular file", true,
       true, false},
      {"FIFO as another agent's info.json",
       [](const Home& h) {
         fs::remove(h.home.kivery() / ".session-cache");
         // The name sorts before msg-agent, so the scan meets the bad info.json before it reaches
         // the right perch.
         const fs::path other = test::make_perch(h.home.kivery(), "a-agent", "other");
         fifo(other / "info.json");
       },
       fs::path(".zel") / "kivery" / "a-agent" / "info.json", "info.json: not a regular file", true,
       true, false},
      {"perch linked outside",
       [](const Home& h) {
         // A second perch, first in name order, whose directory lies outside.
         fs::remove(h.home.kivery() / ".session-cache");
         // It names the same session, so a scan that followed the link would settle on it and the
         // good messages of msg-agent would be missing.
         test::make_perch(h.canary, "outside", "sess");
         fs::create_symlink(h.canary / "outside", h.home.kivery() / "a-linked");
       },
       fs::path(".zel") / "kivery" / "a-linked", "a-linked: a symbolic link", true, true, false},
      {"perch linked to nothing",
       [](const Home& h) {
         fs::remove(h.home.kivery() / ".session-cache");
         fs::create_symlink(h.canary / "missing", h.home.kivery() / "a-linked");
       },
       fs::path(".zel") / "kivery" / "a-linked", "a-linked: a symbolic link", true, true, false},
  };
  all.insert(all.end(), posix.begin(), posix.end());
#endif
  return all;
}

// The case's name in test listings and failure messages, instead of its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, CostsOnlyItselfAndIsNamed) {
  const Case& c = GetParam();
  const Home h;
  c.plant(h);
  // Taken after planting, because one plant builds a perch inside the canary itself.
  const test::Snapshot canary = test::snapshot(h.canary);

  Outcome delivered;
  // The thread writes delivered, which is read only after the join, so the two never touch it at
  // once.
  std::thread sender([&] { delivered = h.deliver("sent meanwhile"); });
  const Outcome first = h.run("hook-check");
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  sender.join();

  ASSERT_FALSE(first.timed_out) << "hook-check hung";
  EXPECT_EQ(first.code, 0);
  // Comparing two truth values catches both mistakes, a good message lost and one shown where the
  // case says it cannot be.
  EXPECT_EQ(first.out.find("good row") != std::string::npos, c.row_shown) << first.out;
  EXPECT_EQ(first.out.find("good file") != std::string::npos, c.file_shown) << first.out;
  EXPECT_EQ(first.out.find("could not be read") != std::string::npos, c.told) << first.out;
  EXPECT_EQ(first.out.find("secret"), std::string::npos);
  EXPECT_EQ(first.out.find("canary"), std::string::npos);
  EXPECT_NE(first.err.find(c.named), std::string::npos) << first.err;
  // Searching backwards from position 0 can match only at the very start, so this means stderr
  // begins with the prefix.
  EXPECT_EQ(first.err.rfind("kiv: ", 0), 0u) << first.err;
  EXPECT_EQ(delivered.code == 0, c.deliver_ok) << delivered.err;

  const Outcome again = h.run("hook-check");
  ASSERT_FALSE(again.timed_out) << "hook-check hung";
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out.find("could not be read"), std::string::npos) << "told once: " << again.out;
  // Lookup cases are left out because the second run may not meet the entry again: once the first
  // has cached sess, nothing scans past another agent's info.json.
  if (c.told) {
    EXPECT_NE(again.err.find(c.named), std::string::npos) << "named at every run";
  }
  EXPECT_EQ(again.out.find("good row"), std::string::npos) << "shown once: " << again.out;
  EXPECT_EQ(again.out.find("good file"), std::string::npos) << "shown once: " << again.out;
  // The deliver may land before or after the first hook reads the spool, so either run may show
  // it, but one of them must.
  if (c.deliver_ok && first.out.find("sent meanwhile") == std::string::npos) {
    EXPECT_NE(again.out.find("sent meanwhile"), std::string::npos) << again.out;
  }

  // Everything has been handed over and the notice given by now, so the entry still lying there
  // must not make this hook speak.
  const Outcome idle = h.run("hook-idle");
  ASSERT_FALSE(idle.timed_out) << "hook-idle hung";
  EXPECT_EQ(idle.code, 0);
  EXPECT_EQ(idle.out, "");

  EXPECT_EQ(test::snapshot(h.canary), canary) << "something outside the data root changed";
  std::error_code ec;
  // symlink_status looks at the link itself; following it would report a dangling link as not
  // found although it is still in place.
  EXPECT_NE(fs::symlink_status(h.home.path() / c.entry, ec).type(), fs::file_type::not_found)
      << "the entry was not left in place";
}

INSTANTIATE_TEST_SUITE_P(Entries, Hostile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Parameter names may hold only letters, digits and underscores, so
                           // "FIFO as the spool's WAL" becomes FIFO_as_the_spool_s_WAL. Two cases
                           // must not end up with the same name.
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             // isalnum is undefined for negative values, which a plain char can
                             // hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kiv
