// Session lookup: when the cache is trusted, when it is rebuilt from a scan, that concurrent
// lookups neither lose entries nor ever leave a cache that is not valid JSON, that a held lock
// costs only the cache update, and when a recorded miss may answer for a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/test/test_processes.hpp"
#endif

#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/session.hpp"
#include "kiv/test/fault_injection.hpp"
#include "kiv/test/test_support.hpp"

namespace kiv {
namespace {

using nlohmann::json;
using test::make_perch;
using test::read_file;
using test::write_file;

class SessionLookup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(kivery()); }

  fs::path kivery() const { return home_.kivery(); }
  fs::path home_root() const { return home_.root(); }
  fs::path cache_file() const { return kivery() / kSessionCacheFile; }
  fs::path misses_file() const { return home_.root() / kMissesFile; }
  json cache() const { return json::parse(read_file(cache_file())); }

  std::optional<std::string> find(const std::string& session,
                                  std::vector<std::string>* warnings_out = nullptr) {
    std::error_code ec;
    const sys::Dir root = sys::Dir::open_root(home_.root(), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::vector<std::string> warnings;
    const Lookup lookup = find_agent(root, session, warnings);
    if (warnings_out != nullptr) {
      *warnings_out = warnings;
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    if (!lookup.perch) return std::nullopt;
    EXPECT_EQ(lookup.found, Found::agent);
    EXPECT_EQ(lookup.perch->dir.path(), kivery() / lookup.perch->id);
    return lookup.perch->id;
  }

 private:
  test::TempHome home_;
};

TEST_F(SessionLookup, MissScansAndRecordsTheAnswer) {
  make_perch(kivery(), "alpha", "session-a");
  make_perch(kivery(), "beta", "session-b");
  EXPECT_EQ(find("session-b"), "beta");
  EXPECT_EQ(cache(), json({{"session-b", "beta"}}));
  EXPECT_EQ(find("session-a"), "alpha");
  EXPECT_EQ(read_file(cache_file()), R"({"session-a":"alpha","session-b":"beta"})")
      << "compact, sorted by session";
}

TEST_F(SessionLookup, TrustedHitSkipsTheScan) {
  // Both perches name the session; a scan would pick "a-first" and would rewrite the cache.
  make_perch(kivery(), "a-first", "shared");
  make_perch(kivery(), "z-last", "shared");
  for (const std::string cached :
       {"{ \"shared\" : \"z-last\" }", R"({"x":"a-first","shared":"z-last"})"}) {
    write_file(cache_file(), cached);
    EXPECT_EQ(find("shared"), "z-last") << cached;
    EXPECT_EQ(read_file(cache_file()), cached);
  }
}

TEST_F(SessionLookup, StaleHitIsRescannedAndRewritten) {
  make_perch(kivery(), "old-agent", "session-new-owner");  // no longer names "s"
  make_perch(kivery(), "new-agent", "s");
  write_file(cache_file(), R"({"other":"old-agent","s":"old-agent"})");
  EXPECT_EQ(find("s"), "new-agent");
  EXPECT_EQ(read_file(cache_file()), R"({"other":"old-agent","s":"new-agent"})");
}

TEST_F(SessionLookup, UnusableCacheIsTreatedAsEmpty) {
  make_perch(kivery(), "agent", "s");
  const std::string broken[] = {
      "",
      "not json",
      "[\"s\",\"agent\"]",
      R"({"s":5})",
      R"({"s":"../agent"})",
      R"({"s":""})",
      R"({"s":"agent)",
      R"({"s":"gone"})",
      R"({"x":{"s":"gone"},"s":"gone"})",
      "\xff\xfe",
  };
  for (const std::string& content : broken) {
    write_file(cache_file(), content);
    EXPECT_EQ(find("s"), "agent") << content;
    EXPECT_EQ(cache()["s"], "agent") << content;
  }
}

// Large caches are searched or parsed in one pass; kiv's own layout and any other JSON alike.
TEST_F(SessionLookup, LargeCachesAnswerInEitherLayout) {
  make_perch(kivery(), "agent-77777", "session-77777");
  std::string compact = "{", spaced = "{\n";
  for (int i = 0; i < 100000; ++i) {
    const std::string entry = "\"session-" + std::to_string(i) + "\"";
    const std::string id = "\"agent-" + std::to_string(i) + "\"";
    compact += (i ? "," : "") + entry + ":" + id;
    spaced += std::string(i ? ",\n" : "") + "  " + entry + " : " + id;
  }
  compact += "}";
  spaced += "\n}";
  for (const std::string* text : {&compact, &spaced}) {
    write_file(cache_file(), *text);
    EXPECT_EQ(find("session-77777"), "agent-77777");
    EXPECT_EQ(read_file(cache_file()).size(), text->size()) << "a hit writes nothing";
  }
}

// A cache in kiv's layout is sorted by its keys' JSON text and searched by bisection: whatever
// a key holds (commas, quotes, backslashes, braces), the hit is the cache's own answer.  Each odd
// session has a second perch that a scan would pick first, so a wrong answer from the cache shows.
TEST_F(SessionLookup, EveryEntryOfASortedCacheIsFoundWhateverItsKeyHolds) {
  const std::vector<std::string> odd = {
      "a,", "b\",\"c\":\"z-odd-0", "c\\", ",\"", "m\":\"", "q}", "{", ""};
  const auto session_name = [](int i) {
    char session[32];
    std::snprintf(session, sizeof session, "session-%03d", i);
    return std::string(session);
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < odd.size(); ++i) {
    const std::string n = std::to_string(i);
    make_perch(kivery(), "a-odd-" + n, odd[i]);
    make_perch(kivery(), "z-odd-" + n, odd[i]);
    entries.emplace_back(json(odd[i]).dump(), "z-odd-" + n);
  }
  for (int i = 0; i < 300; ++i) {
    entries.emplace_back(json(session_name(i)).dump(), "agent-" + std::to_string(i));
  }
  std::sort(entries.begin(), entries.end());
  std::string text = "{";
  for (const auto& [quoted, id] : entries) {
    text += (text.size() > 1 ? "," : "") + quoted + ":\"" + id + "\"";
  }
  write_file(cache_file(), text + "}");
  for (int i : {0, 1, 150, 298, 299})
    make_perch(kivery(), "agent-" + std::to_string(i), session_name(i));

  for (std::size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ(find(odd[i]), "z-odd-" + std::to_string(i)) << json(odd[i]).dump();
  }
  for (int i : {0, 1, 150, 298, 299}) {
    EXPECT_EQ(find(session_name(i)), "agent-" + std::to_string(i)) << session_name(i);
  }
  EXPECT_EQ(read_file(cache_file()), text + "}") << "a hit writes nothing";
}

TEST_F(SessionLookup, AHeldLockCostsOnlyTheCacheUpdate) {
  make_perch(kivery(), "agent", "s");
  std::error_code ec;
  const sys::Dir root = sys::Dir::open_root(kivery(), ec);
  const sys::Lock held =
      sys::Lock::acquire(root, kSessionCacheLock, std::chrono::milliseconds(0), ec);
  ASSERT_TRUE(held.held()) << ec.message();
  std::vector<std::string> warnings;
  EXPECT_EQ(find("s", &warnings), "agent");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("session cache not updated"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("held by another process"), std::string::npos) << warnings[0];
  EXPECT_FALSE(fs::exists(cache_file()));
}

// A turn that takes long, as one does on a loaded machine, is waited for while it makes steps:
// the lock is held here for longer than a waiter gives a turn that makes none, while the kivery
// changes every fifth of a second, as a holder's scratch file changes it.
TEST_F(SessionLookup, ASlowTurnIsWaitedForWhileItMakesSteps) {
  make_perch(kivery(), "agent", "s");
  std::error_code ec;
  const sys::Dir root = sys::Dir::open_root(kivery(), ec);
  std::optional<sys::Lock> held =
      sys::Lock::acquire(root, kSessionCacheLock, std::chrono::milliseconds(0), ec);
  ASSERT_TRUE(held->held()) << ec.message();
  std::thread holder([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    while (std::chrono::steady_clock::now() < until) {
      write_file(kivery() / ".session-cache.tmp-step", "");
      fs::remove(kivery() / ".session-cache.tmp-step");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    held.reset();
  });
  std::vector<std::string> warnings;
  const auto found = find("s", &warnings);
  holder.join();
  EXPECT_EQ(found, "agent");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(cache()["s"], "agent");
}

TEST_F(SessionLookup, ConcurrentMissesKeepEveryEntryAndTheFileStaysValid) {
  // Every miss takes its turn under the cache lock; however long the queue takes on a loaded
  // machine, a waiter keeps waiting while the turns before it end.
  constexpr int kAgents = 12;
  constexpr int kRounds = 15;
  for (int i = 0; i < kAgents; ++i) {
    make_perch(kivery(), "agent-" + std::to_string(i), "session-" + std::to_string(i));
  }
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};  // not std::jthread: not every C++ library has it yet
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      if (!fs::exists(cache_file(), ec)) continue;
      try {
        if (json::parse(read_file(cache_file()), nullptr, false).is_discarded()) ++torn;
      } catch (const std::exception&) {  // replaced between exists() and open: fine
      }
#ifdef _WIN32
      // Windows cannot replace a file while anyone has it open: a reader that never lets go
      // would starve the very writers it watches.  One that pauses between reads, as hooks in
      // processes of their own do, lets them through.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
    }
  });
  // Stopped however the test ends: a failed assertion returns with the reader still running.
  struct Stopper {
    std::atomic<bool>& stop;
    std::thread& reader;
    void operator()() {
      stop = true;
      if (reader.joinable()) reader.join();
    }
    ~Stopper() { (*this)(); }
  } stop_reader{stop, reader};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(cache_file());
    test::StartGate start(kAgents);
    std::vector<std::thread> lookups;
    std::vector<std::string> wrong(kAgents);  // what went wrong in each lookup, if anything
    for (int i = 0; i < kAgents; ++i) {
      lookups.emplace_back([&, i] {
        start.arrive_and_wait();
        std::error_code ec;
        const sys::Dir root = sys::Dir::open_root(kivery().parent_path(), ec);
        std::vector<std::string> warnings;
        const auto lookup = find_agent(root, "session-" + std::to_string(i), warnings);
        if (!lookup.perch || lookup.perch->id != "agent-" + std::to_string(i)) {
          wrong[i] = "found " + (lookup.perch ? lookup.perch->id : std::string("nothing"));
        }
        for (const std::string& warning : warnings) wrong[i] += "; warning: " + warning;
      });
    }
    for (std::thread& t : lookups) t.join();
    for (int i = 0; i < kAgents; ++i) EXPECT_EQ(wrong[i], "") << "session-" << i;
    const json entries = cache();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kAgents)) << entries.dump();
    for (int i = 0; i < kAgents; ++i) {
      EXPECT_EQ(entries["session-" + std::to_string(i)], "agent-" + std::to_string(i));
    }
  }
  stop_reader();
  EXPECT_EQ(torn, 0);
  // Only the cache and its lock sit beside the perches: no temporary files left behind.
  int others = 0;
  for (const auto& entry : fs::directory_iterator(kivery())) others += !entry.is_directory();
  EXPECT_EQ(others, 2);
}

// Another process may truncate the cache while a lookup reads it.  The truncation comes while kiv
// is held at its first mmap, which is where a mapped cache would be read from after it: a lookup
// that mapped it would die of SIGBUS there.
TEST_F(SessionLookup, ACacheTruncatedWhileItIsReadCostsNothing) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  make_perch(kivery(), "alpha", "session-a");
  std::string cache = "{";
  for (int n = 0; n < 20000; ++n) {
    cache += "\"s" + std::to_string(100000 + n) + "\":\"alpha\",";
  }
  cache += R"("session-a":"alpha"})";
  write_file(cache_file(), cache);
  write_file(kivery() / "alpha" / "inbox" / "1-1.msg", "__REPLY_TO__:b\nstill shown");
  std::thread truncate([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::resize_file(cache_file(), 0);
  });
  const test::Outcome r = fault::run_kiv({"mmap", "", "delay_exit=2000000", 1}, {"hook-check"},
                                         R"({"session_id":"session-a"})",
                                         {{"ZEL_HOME", home_root().string()}}, {"KIV_SESSION_ID"});
  truncate.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("still shown"), std::string::npos) << r.out;
}

// However long a session id, the record stays within what a lookup reads back: the session
// looked up is never written to it, and a perch naming an id too long to keep is read at every
// lookup instead of kept.
TEST_F(SessionLookup, AHugeSessionIdDoesNotOutgrowTheRecordOfMisses) {
  make_perch(kivery(), "alpha", "session-a");
  const std::string long_id(100 << 10, 'l');
  make_perch(kivery(), "beta", long_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the kivery settle
  EXPECT_EQ(find("ordinary"), std::nullopt);
  ASSERT_TRUE(fs::exists(misses_file()));
  EXPECT_LE(fs::file_size(misses_file()), std::uintmax_t{4096});
  EXPECT_NE(read_file(misses_file()).find("\"session-a\""), std::string::npos);
  const std::string huge(7 << 20, 'h');
  EXPECT_EQ(find(huge), std::nullopt);
  EXPECT_LE(fs::file_size(misses_file()), std::uintmax_t{4096});
  EXPECT_EQ(find(huge), std::nullopt);
  EXPECT_EQ(find(long_id), "beta") << "the perch left out of the record is read";
}

// A miss is answered from the record once the kivery has settled, and only while the kivery and
// every perch's info.json are as they were: a new perch is found at once, and so is a perch whose
// info.json was rewritten in place or replaced by a rename (an agent restarted under a new
// session), though the kivery itself did not change.
TEST_F(SessionLookup, ARecordedMissHoldsOnlyWhileTheKiveryAndItsPerchesAreAsTheyWere) {
  make_perch(kivery(), "alpha", "session-a");
  EXPECT_EQ(find("session-b"), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the kivery settle
  EXPECT_EQ(find("session-b"), std::nullopt);
  ASSERT_TRUE(fs::exists(misses_file()));
  EXPECT_NE(read_file(misses_file()).find("alpha \"session-a\""), std::string::npos);
  EXPECT_FALSE(fs::exists(cache_file())) << "misses are not in the session cache";

  make_perch(kivery(), "beta", "session-b");
  EXPECT_EQ(find("session-b"), "beta") << "a new perch voids the record";

  const struct {
    const char* how;
    void (*rewrite)(const fs::path& perch, const std::string& session);
  } rewrites[] = {
      {"in place",
       [](const fs::path& perch, const std::string& session) {
         write_file(perch / "info.json", R"({"session_id":")" + session + "\"}");
       }},
      {"by a rename",
       [](const fs::path& perch, const std::string& session) {
         write_file(perch / "info.json.new", R"({"session_id":")" + session + "\"}");
         fs::rename(perch / "info.json.new", perch / "info.json");
       }},
  };
  std::string named = "session-a";  // what alpha's info.json names before each rewrite
  for (const auto& r : rewrites) {
    const std::string session = std::string("session-") + r.how;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(find(session), std::nullopt) << r.how;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(find(session), std::nullopt) << r.how;
    ASSERT_NE(read_file(misses_file()).find("alpha " + json_quoted(named)), std::string::npos)
        << r.how << ": the record holds alpha as it is";
    const fs::file_time_type kivery_time = fs::last_write_time(kivery());
    r.rewrite(kivery() / "alpha", session);
    EXPECT_EQ(fs::last_write_time(kivery()), kivery_time) << r.how;
    EXPECT_EQ(find(session), "alpha") << r.how << ": the record is void at once";
    named = session;
  }
}

// A session's first prompt is answered from the record as a prompt of a session already seen is:
// the record is neither rewritten nor needed again for it.  A perch that changed is read, and
// the record rewritten with it.
TEST_F(SessionLookup, ANewSessionIsAnsweredFromTheRecordAsItStands) {
  for (const char* id : {"alpha", "beta", "gamma"})
    make_perch(kivery(), id, std::string("s-") + id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(find("first"), std::nullopt);
  ASSERT_TRUE(fs::exists(misses_file()));
  const std::string recorded = read_file(misses_file());
  const fs::file_time_type written = fs::last_write_time(misses_file());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const char* session : {"second", "third", "first"}) {
    EXPECT_EQ(find(session), std::nullopt) << session;
    EXPECT_EQ(fs::last_write_time(misses_file()), written) << session;
    EXPECT_EQ(read_file(misses_file()), recorded) << session;
  }
  write_file(kivery() / "beta" / "info.json", R"({"session_id":"s-beta-2"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(find("fourth"), std::nullopt);
  EXPECT_NE(read_file(misses_file()).find("beta \"s-beta-2\""), std::string::npos);
  EXPECT_EQ(find("s-beta-2"), "beta");
  EXPECT_EQ(find("s-gamma"), "gamma");
}

// In a kivery of many perches the stats are spread over threads, each its own range of perches:
// a perch rewritten at either end of the kivery or of any range is seen at once all the same.
TEST_F(SessionLookup, APerchRewrittenAnywhereInAKiveryOfManyIsSeen) {
  constexpr int kPerches = 1000;
  const auto id = [](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "agent-%04d", n);
    return std::string(name);
  };
  for (int n = 0; n < kPerches; ++n) make_perch(kivery(), id(n), "s-" + id(n));
  // Bad descriptors, read on whichever thread their range falls to: each is named and costs
  // only itself (a JSON text nested a million deep is scanned without recursion).
  const std::string bad[] = {id(1), id(500), id(998)};
  fs::remove(kivery() / bad[0] / "info.json");
  fs::create_directory(kivery() / bad[0] / "info.json");
  write_file(kivery() / bad[1] / "info.json", std::string(kMaxInfoBytes - 1, '['));
  const fs::path other = kivery() / bad[2] / "info.json";
  fs::remove(other);
#ifdef _WIN32
  fs::create_directory(other);
#else
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0) << other;  // opened without blocking, or refused
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> warnings;
  EXPECT_EQ(find("stranger", &warnings), std::nullopt);
  ASSERT_EQ(warnings.size(), 2u) << "the directory and the FIFO (on Windows a directory too)";
  EXPECT_NE(warnings[0].find(bad[0]), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(bad[2]), std::string::npos) << warnings[1];
  ASSERT_TRUE(fs::exists(misses_file()));
  for (const std::string& perch : bad) fs::remove_all(kivery() / perch);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first and last of each range for 2 to 8 threads, as ranges are cut (n * count / threads).
  std::set<int> rewritten;
  for (int threads = 2; threads <= 8; ++threads) {
    for (int range = 0; range < threads; ++range) {
      rewritten.insert(range * kPerches / threads);
      rewritten.insert((range + 1) * kPerches / threads - 1);
    }
  }
  for (const int n : rewritten) {
    if (!fs::exists(kivery() / id(n))) continue;
    const std::string session = "now-" + id(n);
    write_file(kivery() / id(n) / "info.json", R"({"session_id":")" + session + "\"}");
    EXPECT_EQ(find(session), id(n)) << "perch " << n << " rewritten in place";
  }
  EXPECT_EQ(find("stranger"), std::nullopt);
}

// One perch whose info.json cannot be read is named at every lookup and read at every lookup,
// and costs the others nothing: the record still answers for them, and still sees them change.
TEST_F(SessionLookup, APerchThatCannotBeReadCostsOnlyItself) {
  make_perch(kivery(), "alpha", "session-a");
  fs::create_directories(kivery() / "broken" / "info.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> warnings;
    EXPECT_EQ(find("session-x", &warnings), std::nullopt);
    ASSERT_EQ(warnings.size(), 1u) << round;
    EXPECT_NE(warnings[0].find("broken"), std::string::npos) << warnings[0];
  }
  EXPECT_NE(read_file(misses_file()).find("- broken -"), std::string::npos)
      << read_file(misses_file());
  EXPECT_NE(read_file(misses_file()).find("alpha \"session-a\""), std::string::npos);
  write_file(kivery() / "alpha" / "info.json", R"({"session_id":"session-x"})");
  std::vector<std::string> warnings;
  EXPECT_EQ(find("session-x", &warnings), "alpha");
}

// A record that is not whole, or not in the form kiv writes, is no answer: the perches are read
// and the record written again.  In particular one cut at a line's end, which would otherwise
// read as a kivery of fewer perches.
TEST_F(SessionLookup, ADamagedRecordIsReadAsNone) {
  make_perch(kivery(), "alpha", "session-a");
  make_perch(kivery(), "beta", "session-b");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(find("session-x"), std::nullopt);
  const std::string good = read_file(misses_file());
  const std::size_t beta_line = good.find("\n", good.find("alpha ")) + 1;
  ASSERT_NE(good.find("beta ", beta_line), std::string::npos) << good;
  const std::string cut = good.substr(0, beta_line);
  std::string unsorted = good;
  std::swap(unsorted[good.find("alpha")], unsorted[good.find("beta")]);
  const struct {
    const char* what;
    std::string text;
  } damaged[] = {
      {"cut at a line's end", cut},
      {"cut in a line", good.substr(0, good.size() - 3)},
      {"older format", "kiv session misses 1\n" + good.substr(good.find('\n') + 1)},
      {"entries out of order", unsorted},
      {"a name that is no id", cut + "0 ../x -\n"},
      {"nothing", ""},
  };
  for (const auto& d : damaged) {
    write_file(misses_file(), d.text);
    // beta now names the session looked up, in place: only a read of beta can tell.
    write_file(kivery() / "beta" / "info.json",
               R"({"session_id":"session-)" + std::string(d.what) + "\"}");
    EXPECT_EQ(find(std::string("session-") + d.what), "beta") << d.what;
  }
}

// Two perches naming one session: the one the cache names while it still verifies, else the
// first in byte order of kiv id (m-10 before m-2), and the other is named.
TEST_F(SessionLookup, OfTwoPerchesNamingOneSessionTheChoiceIsFixedAndTheOtherNamed) {
  make_perch(kivery(), "m-2", "sess");
  make_perch(kivery(), "m-10", "sess");
  std::vector<std::string> warnings;
  EXPECT_EQ(find("sess", &warnings), "m-10");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("m-2"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("names this session too; m-10 is its agent"), std::string::npos)
      << warnings[0];
  EXPECT_EQ(find("sess"), "m-10") << "from the cache now, quietly";
  write_file(cache_file(), R"({"sess":"m-2"})");
  EXPECT_EQ(find("sess"), "m-2") << "the perch the cache names, while it verifies";
  write_file(kivery() / "m-2" / "info.json", R"({"session_id":"another"})");
  EXPECT_EQ(find("sess", &warnings), "m-10");
}

// A link where the record of misses belongs is called a link, and left alone.
TEST_F(SessionLookup, ALinkForTheRecordIsCalledALink) {
#ifdef _WIN32
  GTEST_SKIP() << "links need privileges on Windows";
#else
  make_perch(kivery(), "a-agent", "other");
  write_file(home_root() / "elsewhere", "");
  fs::create_symlink(home_root() / "elsewhere", misses_file());
  std::vector<std::string> warnings;
  EXPECT_EQ(find("nobody", &warnings), std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(".session-misses: a symbolic link; misses not recorded"),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(fs::is_symlink(misses_file()));
  EXPECT_EQ(read_file(home_root() / "elsewhere"), "");
#endif
}

// A perch directory that cannot be opened is named, as an info.json that cannot be read is; as
// root, whom permissions do not stop, the lookup runs in a child that is a user of its own.
TEST_F(SessionLookup, APerchThatCannotBeOpenedIsNamed) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions";
#else
  make_perch(kivery(), "a-locked", "other");
  make_perch(kivery(), "msg-agent", "sess");
  const fs::path home = home_root().parent_path();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      const uid_t own = harness::test_processes::user_of_its_own();
      if (::chown(home.c_str(), own, own) != 0) ::_exit(3);
      for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (::lchown(entry.path().c_str(), own, own) != 0) ::_exit(3);
      }
      if (::setgid(own) != 0 || ::setuid(own) != 0) ::_exit(3);
    }
    if (::chmod((kivery() / "a-locked").c_str(), 0) != 0) ::_exit(3);
    std::error_code ec;
    const sys::Dir root = sys::Dir::open_root(home_root(), ec);
    std::vector<std::string> warnings;
    const Lookup lookup = find_agent(root, "sess", warnings);
    const std::string expected = (kivery() / "a-locked").string() + ": ";
    const bool named = warnings.size() == 1 && warnings[0].starts_with(expected) &&
                       warnings[0].ends_with("; skipped");
    ::_exit(!lookup.perch || lookup.perch->id != "msg-agent" ? 1 : named ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not become a user of its own";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the agent was not found";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the perch that cannot be opened was not named";
  ::chmod((kivery() / "a-locked").c_str(), 0700);  // for the removal of the home
#endif
}

// A perch whose info.json (1 MiB, within its bound) needs more memory than the process may have
// costs only itself: under each limit on the address space at which kiv runs at all, the agent
// listed after it still gets its message, and the only fault named is that info.json.  The
// limits run from about the least at which the static kiv starts, with 1,000 perches beside, so
// that the reads run on threads too.
TEST(LookupMemory, AnInfoJsonTooLargeForTheMemoryCostsOnlyItself) {
#ifdef _WIN32
  GTEST_SKIP() << "prlimit is a Linux tool";
#else
  if (fault::kSanitizerBuild) GTEST_SKIP() << "a sanitizer's runtime reserves far more";
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no /usr/bin/prlimit";
  int ran = 0;
  for (const int kib : {3584, 4096, 5120, 6144, 7168, 8192, 12288, 16384}) {
    test::TempHome home;
    write_file(make_perch(home.kivery(), "a-big", "other") / "info.json",
               json{{"session_id", "other"}, {"pad", std::string(kMaxInfoBytes - 64, 'x')}}.dump());
    for (int i = 0; i < 1000; ++i) make_perch(home.kivery(), "b-" + std::to_string(i), "s");
    const fs::path perch = make_perch(home.kivery(), "msg-agent", "sess");
    write_file(perch / "inbox" / "1-1.msg", "__REPLY_TO__:a\nhello from a");
    const test::Outcome run = test::run_kiv_under(
        {"/usr/bin/prlimit", "--as=" + std::to_string(kib * 1024)}, {"hook-check"},
        R"({"session_id":"sess"})", {{"ZEL_HOME", home.root().string()}}, {"KIV_SESSION_ID"},
        std::chrono::seconds(60));
    if (run.code != 0) continue;  // too little to start at all
    ++ran;
    EXPECT_NE(run.out.find("hello from a"), std::string::npos) << kib << " KiB\n" << run.err;
    // Nothing, or one line naming the big perch's info.json (in the system's words for ENOMEM).
    const std::string big = "kiv: " + (home.kivery() / "a-big" / "info.json").string() + ": ";
    const bool named = run.err.starts_with(big) && run.err.ends_with("; skipped\n") &&
                       std::count(run.err.begin(), run.err.end(), '\n') == 1;
    EXPECT_TRUE(run.err.empty() || named) << kib << " KiB\n" << run.err;
  }
  if (ran == 0) GTEST_SKIP() << "kiv started under none of the limits";
#endif
}

}  // namespace
}  // namespace kiv
