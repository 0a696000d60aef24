// How kiv reaches a spool's files and takes its turn at one: a home or ZEL_HOME reached through
// links works on every command; a perch, journal, WAL or shared-memory file swapped for a link or
// a FIFO while kiv works never reaches outside the data root and never blocks (kiv paused at an
// exact system call by strace, then the swap); and kiv processes are served at a spool in the
// order they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "kiv/spool.hpp"
#include "kiv/test/test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv {
namespace {

#ifndef _WIN32

using test::Outcome;
using test::write_file;

const std::vector<std::string> kUnset = {"ZEL_HOME", "HOME", "USERPROFILE", "KIV_SESSION_ID"};
constexpr auto kBound = std::chrono::seconds(60);  // only catches a hang

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The data root lies behind links, as on macOS (/var is a link) or with a linked home: every
// command works there and writes into the real directory.
TEST(LinkedHome, EveryCommandWorksThroughLinksAboveTheDataRoot) {
  const test::TempHome home;
  const fs::path real = home.path() / "real";
  const fs::path perch = test::make_perch(real / ".zel" / "kivery", "msg-agent", "sess");
  fs::create_directory_symlink(real, home.path() / "home-link");
  fs::create_directory_symlink(real / ".zel", home.path() / "root-link");
  fs::create_directory_symlink(home.path() / "home-link", home.path() / "link-to-link");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"HOME a link", {{"HOME", (home.path() / "home-link").string()}}},
      {"HOME a link to a link", {{"HOME", (home.path() / "link-to-link").string()}}},
      {"HOME through a linked directory",
       {{"HOME", (home.path() / "home-link" / ".." / "real").string()}}},
      {"ZEL_HOME a link", {{"ZEL_HOME", (home.path() / "root-link").string()}}},
      {"ZEL_HOME below a linked home",
       {{"ZEL_HOME", (home.path() / "home-link" / ".zel").string()}}},
  };
  int sent = 0;
  for (const auto& c : cases) {
    const std::string body = "message " + std::to_string(++sent);
    const Outcome d = test::run_kiv({"deliver", "msg-agent", "friend"}, body, c.env, kUnset);
    EXPECT_EQ(d.code, 0) << c.what << ": " << d.err;
    EXPECT_EQ(d.err, "") << c.what;
    write_file(perch / "inbox" / ("000" + std::to_string(sent) + "-1.msg"),
               "__REPLY_TO__:friend\nfile " + std::to_string(sent));
    const Outcome check =
        test::run_kiv({"hook-check"}, R"({"session_id":"sess"})", c.env, kUnset, kBound);
    EXPECT_EQ(check.code, 0) << c.what;
    EXPECT_EQ(check.err, "") << c.what;
    EXPECT_TRUE(contains(check.out, body)) << c.what << ": " << check.out;
    EXPECT_TRUE(contains(check.out, "file " + std::to_string(sent))) << c.what << ": " << check.out;
    fs::remove(perch / ".idle-ready");
    const Outcome idle =
        test::run_kiv({"hook-idle"}, R"({"session_id":"sess"})", c.env, kUnset, kBound);
    EXPECT_EQ(idle.code, 0) << c.what;
    EXPECT_EQ(idle.err, "") << c.what;
    EXPECT_TRUE(fs::exists(perch / ".idle-ready")) << c.what;
  }
  for (const auto& row : test::rows(perch / "spool.db")) EXPECT_EQ(row.delivered, 1) << row.body;
  EXPECT_EQ(test::rows(perch / "spool.db").size(), std::size(cases));
}

// Whether some other process holds a lock on any byte of `path` (F_GETLK never reports this
// process's own).
bool locked_by_another(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

template <typename Condition>
bool wait_for(Condition condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A home whose perch has a spool, and beside the data root an outside directory laid out like a
// perch, with a spool of its own: the canary that must not change.
struct SwapHome {
  test::TempHome home;
  fs::path perch = test::make_perch(home.kivery(), "msg-agent", "sess");
  fs::path outside = test::make_perch(home.path() / "outside", "msg-agent", "sess");

  SwapHome() {
    test::add_row(perch / "spool.db", "friend", "inside row", 0, 0);
    test::add_row(outside / "spool.db", "stranger", "outside row", 0, 0);
    write_file(outside / "target", "outside target");
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.path().string()}};
  }
};

void fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

struct Swap {
  const char* what;
  const char* command;  // "deliver" or "hook-check"
  bool wal;             // the spool in WAL mode
  std::function<void(const SwapHome&)> plant;
  bool undo_at_sync = false;  // the perch put back while kiv syncs its journal
};

std::vector<Swap> swaps() {
  const auto perch_for_link = [](const SwapHome& h) {
    fs::rename(h.perch, h.perch.string() + ".real");
    fs::create_directory_symlink(h.outside, h.perch);
  };
  const auto link = [](const char* name) {
    return [name](const SwapHome& h) { fs::create_symlink(h.outside / "target", h.perch / name); };
  };
  const auto make_fifo = [](const char* name) {
    return [name](const SwapHome& h) { fifo(h.perch / name); };
  };
  return {
      {"perch_for_a_link_in_deliver", "deliver", false, perch_for_link},
      {"perch_for_a_link_and_back_in_deliver", "deliver", false, perch_for_link, true},
      {"perch_for_a_link_and_back_in_hook_check", "hook-check", false, perch_for_link, true},
      {"perch_for_a_link_in_hook_check", "hook-check", false, perch_for_link},
      {"perch_for_a_link_in_wal_mode", "deliver", true, perch_for_link},
      {"journal_for_a_link", "deliver", false, link("spool.db-journal")},
      {"journal_for_a_FIFO", "deliver", false, make_fifo("spool.db-journal")},
      {"wal_for_a_link", "deliver", true, link("spool.db-wal")},
      {"wal_for_a_FIFO", "deliver", true, make_fifo("spool.db-wal")},
      {"shm_for_a_link", "deliver", true, link("spool.db-shm")},
      {"shm_for_a_FIFO", "deliver", true, make_fifo("spool.db-shm")},
  };
}

std::string strace_program() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

class SwappedWhileKivRuns : public ::testing::TestWithParam<Swap> {};

// kiv is held for 3 s by strace at its second pread64() of spool.db (the first reads the header
// when it is opened): the perch has been checked, spool.db opened and its first lock taken,
// nothing written yet.  The test sees it there by that lock and makes the swap (and should kiv
// reach its next read of spool.db only after the swap, strace no longer knows the file by that
// name and lets it on at once: the swap still came before anything was written).  With
// `undo_at_sync` kiv is held again at the first sync of a journal, wherever that journal is, and
// the perch is put back meanwhile, as a swap in a loop would.
TEST_P(SwappedWhileKivRuns, NothingOutsideTheDataRootChangesAndNothingBlocks) {
  const Swap& swap = GetParam();
  const std::string strace = strace_program();
  if (strace.empty()) GTEST_SKIP() << "needs strace to pause kiv at a system call";
  SwapHome h;
  const fs::path moved = h.perch.string() + ".real";
  std::vector<std::string> pause = {strace, "-f", "-qq", "-o", "/dev/null"};
  for (const fs::path& watched : {h.perch / "spool.db", h.perch / "spool.db-journal",
                                  moved / "spool.db-journal", h.outside / "spool.db-journal"}) {
    pause.insert(pause.end(), {"-P", watched.string()});
  }
  pause.insert(pause.end(), {"-e", "trace=pread64,fdatasync", "-e",
                             "inject=pread64:delay_enter=3000000:when=2"});
  if (swap.undo_at_sync) {
    pause.insert(pause.end(), {"-e", "inject=fdatasync:delay_enter=3000000:when=1"});
  }
  {
    const Outcome probe =
        test::run_kiv_under({strace, "-qq", "-o", "/dev/null"}, {"--help"}, "", {}, {}, kBound);
    if (probe.code == -1 || contains(probe.err, "ptrace")) {
      GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    }
  }
  if (swap.wal) test::set_journal_mode(h.perch / "spool.db", "wal");
  const test::Snapshot canary = test::snapshot(h.outside);

  Outcome run;
  std::atomic<bool> finished{false};
  std::thread kiv([&] {
    const std::string input =
        std::string(swap.command) == "deliver" ? "sent meanwhile" : R"({"session_id":"sess"})";
    std::vector<std::string> args = {swap.command};
    if (std::string(swap.command) == "deliver") args = {"deliver", "msg-agent", "sender"};
    run = test::run_kiv_under(pause, args, input, h.env(), kUnset, kBound);
    finished = true;
  });
  const bool paused = wait_for([&] { return locked_by_another(h.perch / "spool.db"); });
  std::string plant_failed;
  try {
    if (paused) swap.plant(h);
    if (paused && swap.undo_at_sync) {
      wait_for([&] {
        return finished || fs::exists(moved / "spool.db-journal") ||
               fs::exists(h.outside / "spool.db-journal");
      });
      fs::remove(h.perch);
      fs::rename(moved, h.perch);
    }
  } catch (const std::exception& e) {
    plant_failed = e.what();
  }
  kiv.join();
  ASSERT_EQ(plant_failed, "");
  ASSERT_TRUE(paused) << "kiv never took its lock on the spool: " << run.err;
  ASSERT_FALSE(run.timed_out) << "kiv blocked";

  EXPECT_EQ(test::snapshot(h.outside), canary) << "something outside the data root changed";
  EXPECT_FALSE(contains(run.out, "outside row")) << run.out;
  // Undone, so that the spool can be read here again.
  if (fs::exists(moved)) {
    fs::remove(h.perch);
    fs::rename(moved, h.perch);
  }
  for (const char* side : {"spool.db-journal", "spool.db-wal", "spool.db-shm"}) {
    const fs::file_status status = fs::symlink_status(h.perch / side);
    if (fs::is_symlink(status) || fs::is_fifo(status)) fs::remove(h.perch / side);
  }
  std::vector<std::string> stored;
  for (const auto& row : test::rows(h.perch / "spool.db")) stored.push_back(row.body);
  if (std::string(swap.command) == "deliver") {
    // Stored where it was meant to go exactly when kiv says so.
    const bool in_spool = std::find(stored.begin(), stored.end(), "sent meanwhile") != stored.end();
    EXPECT_EQ(run.code == 0, in_spool) << run.err;
  } else {
    EXPECT_TRUE(contains(run.out, "inside row")) << run.out << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedWhileKivRuns, ::testing::ValuesIn(swaps()),
                         [](const ::testing::TestParamInfo<Swap>& info) {
                           return std::string(info.param.what);
                         });

// The perch swapped between opening the spool and using it, in this process: every journal and
// every row go to the perch that was opened.
TEST(SpoolFiles, APerchSwappedAfterOpeningKeepsEveryFileInThePerchOpened) {
  SwapHome h;
  std::error_code ec;
  const sys::Dir perch = sys::Dir::open_root(h.perch, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string error;
  std::optional<Spool> spool = Spool::open(perch, error);
  ASSERT_TRUE(spool) << error;
  const test::Snapshot canary = test::snapshot(h.outside);
  fs::rename(h.perch, h.perch.string() + ".real");
  fs::create_directory_symlink(h.outside, h.perch);

  std::vector<SpoolRow> rows;
  std::vector<std::int64_t> oversized;
  bool more = false;
  ASSERT_TRUE(spool->drain(
      0, 1 << 20, [](const SpoolRow& row) { return row.body.size(); },
      [](const std::vector<SpoolRow>&) { return true; }, rows, more, oversized, error))
      << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "inside row");
  bool busy = false;
  EXPECT_TRUE(append_message(perch, "sender", "appended", 0, error, busy)) << error;

  EXPECT_EQ(test::snapshot(h.outside), canary);
  const auto stored = test::rows(h.perch.string() + ".real/spool.db");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].delivered, 1);
  EXPECT_EQ(stored[1].body, "appended");
}

// The places held in a spool's line by other processes, lowest first: each found by halving the
// range until the lowest held byte is left.
std::vector<off_t> places_in_line(const fs::path& queue) {
  std::vector<off_t> places;
  const int fd = ::open(queue.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return places;
  const auto held = [&](off_t from, off_t length) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = length;
    return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  };
  const off_t end = std::numeric_limits<off_t>::max() / 2;
  for (off_t from = 0; from < end && held(from, end - from);) {
    off_t low = from, high = end;  // the lowest held byte lies in [low, high)
    while (high - low > 1) {
      const off_t middle = low + (high - low) / 2;
      if (held(low, middle - low)) {
        high = middle;
      } else {
        low = middle;
      }
    }
    places.push_back(low);
    from = low + 1;
  }
  ::close(fd);
  return places;
}

// A deliverer that came first is served first, before the ones that came after it, however often
// they ask: everyone waits on a lock this test holds on the spool from outside the line, and the
// rows' order is the order of service.
TEST(SpoolQueue, WhoeverCameFirstIsServedFirst) {
  constexpr int kLater = 4;
  SwapHome h;
  const fs::path spool = h.perch / "spool.db";
  const fs::path queue = h.perch / "spool.db-queue";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto deliver = [&](const std::string& body) {
    return test::run_kiv({"deliver", "msg-agent", "sender"}, body, h.env(), kUnset, kBound);
  };
  Outcome first;
  std::thread first_deliverer([&] { first = deliver("first"); });
  const bool first_in_line = wait_for([&] { return places_in_line(queue).size() == 1; });
  std::vector<Outcome> later(kLater);
  std::vector<std::thread> deliverers;
  for (int i = 0; first_in_line && i < kLater; ++i) {
    deliverers.emplace_back([&, i] { later[i] = deliver("later " + std::to_string(i)); });
  }
  const bool all_in_line =
      first_in_line && wait_for([&] { return places_in_line(queue).size() == 1 + kLater; });
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  first_deliverer.join();
  for (std::thread& t : deliverers) t.join();
  ASSERT_TRUE(first_in_line) << "the first deliverer never stood in line: " << first.err;
  ASSERT_TRUE(all_in_line) << "the later deliverers never stood in line";

  EXPECT_EQ(first.code, 0) << first.err;
  for (const Outcome& d : later) EXPECT_EQ(d.code, 0) << d.err;
  const auto stored = test::rows(spool);
  ASSERT_EQ(stored.size(), 2u + kLater);
  EXPECT_EQ(stored[0].body, "inside row");
  EXPECT_EQ(stored[1].body, "first") << "a later deliverer went first";
}

#else

TEST(SpoolFiles, ReachedThroughTheHeldPerch) {
  GTEST_SKIP() << "Windows has no openat(): SQLite opens a spool by its path there";
}

#endif

}  // namespace
}  // namespace kiv
