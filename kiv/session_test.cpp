// Session lookup: when the cache is trusted, when it is rebuilt from a scan, and that concurrent
// lookups neither lose entries nor ever leave a cache that is not valid JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "session.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using nlohmann::json;
using testing::make_perch;
using testing::read_file;
using testing::write_file;

// Checks session lookup against real perch directories in a temporary home. Tests lay out perches
// and sometimes a cache file by hand, look a session up, then compare both the agent found and
// what the cache file holds afterwards. Most go through the fixture's find(), which also fails the
// test if a lookup writes any warning. The last test calls find_agent directly from many threads
// while another thread keeps parsing the cache.
class SessionLookup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(kivery()); }

  fs::path kivery() const { return home_.kivery(); }
  fs::path cache_file() const { return kivery() / kSessionCacheFile; }
  json cache() const { return json::parse(read_file(cache_file())); }

  std::optional<std::string> find(const std::string& session) {
    std::ostringstream warnings;
    const auto perch = find_agent(kivery(), session, warnings);
    EXPECT_EQ(warnings.str(), "");
    if (perch) {
      EXPECT_EQ(perch->dir, kivery() / perch->id);
    }
    return perch ? std::optional(perch->id) : std::nullopt;
  }

 private:
  testing::TempHome home_;
};

// The cache grows by one entry per session asked for. After the first lookup it holds session-b
// alone, although alpha's perch was there to be recorded too.
TEST_F(SessionLookup, MissScansAndRecordsTheAnswer) {
  make_perch(kivery(), "alpha", "session-a");
  make_perch(kivery(), "beta", "session-b");
  EXPECT_EQ(find("session-b"), "beta");
  EXPECT_EQ(cache(), json({{"session-b", "beta"}}));
  EXPECT_EQ(find("session-a"), "alpha");
  EXPECT_EQ(cache(), json({{"session-b", "beta"}, {"session-a", "alpha"}}));
}

TEST_F(SessionLookup, UnknownSessionFindsNothingAndWritesNothing) {
  make_perch(kivery(), "alpha", "session-a");
  EXPECT_EQ(find("session-x"), std::nullopt);
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(SessionLookup, TrustedHitSkipsTheScan) {
  // Both perches name the session; a scan would pick "a-first" and would rewrite the cache.
  make_perch(kivery(), "a-first", "shared");
  make_perch(kivery(), "z-last", "shared");
  const std::string cached = "{ \"shared\" : \"z-last\" }";
  write_file(cache_file(), cached);
  // The answer must be z-last, and the odd spacing in the cached text must survive byte for byte,
  // so even a rewrite with equal content would show.
  EXPECT_EQ(find("shared"), "z-last");
  EXPECT_EQ(read_file(cache_file()), cached);
}

TEST_F(SessionLookup, StaleHitIsRescannedAndRewritten) {
  make_perch(kivery(), "old-agent", "session-new-owner");  // no longer names "s"
  make_perch(kivery(), "new-agent", "s");
  write_file(cache_file(), R"({"other":"old-agent","s":"old-agent"})");
  EXPECT_EQ(find("s"), "new-agent");
  // Only the entry asked for is corrected. "other" still points at old-agent, whose perch does not
  // name it, because nobody looked it up.
  EXPECT_EQ(cache(), json({{"other", "old-agent"}, {"s", "new-agent"}}));
}

TEST_F(SessionLookup, UnusableCacheIsTreatedAsEmpty) {
  make_perch(kivery(), "agent", "s");
  // Covers text that does not parse, JSON of the wrong shape, and well-formed entries whose value
  // is no usable perch name: a number, a path leading out of the kivery, an empty string, a perch
  // that was never made.
  const std::string broken[] = {
      "",
      "not json",
      "[\"s\",\"agent\"]",
      R"({"s":5})",
      R"({"s":"../agent"})",
      R"({"s":""})",
      R"({"s":"agent)",
      R"({"s":"gone"})",
      "\xff\xfe",
  };
  for (const std::string& content : broken) {
    write_file(cache_file(), content);
    EXPECT_EQ(find("s"), "agent") << content;
    EXPECT_EQ(cache()["s"], "agent") << content;
  }
}

TEST_F(SessionLookup, ConcurrentMissesKeepEveryEntryAndTheFileStaysValid) {
  constexpr int kAgents = 12;
  constexpr int kRounds = 15;
  for (int i = 0; i < kAgents; ++i) {
    make_perch(kivery(), "agent-" + std::to_string(i), "session-" + std::to_string(i));
  }
  // Declared before the reader, so it outlives that thread even when a failed ASSERT leaves the
  // test early and the jthread's destructor stops and joins it.
  std::atomic<int> torn{0};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      if (!fs::exists(cache_file(), ec)) continue;
      try {
        if (json::parse(read_file(cache_file()), nullptr, false).is_discarded()) ++torn;
      } catch (const std::exception&) {  // replaced between exists() and open: fine
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Starting each round without a cache makes the twelve lookups compete to add their entries.
    fs::remove(cache_file());
    std::latch start(kAgents);
    std::vector<std::thread> lookups;
    std::atomic<int> wrong{0};
    for (int i = 0; i < kAgents; ++i) {
      lookups.emplace_back([&, i] {
        // Holds each thread until all twelve have arrived, so the lookups overlap as much as
        // possible.
        start.arrive_and_wait();
        std::ostringstream warnings;
        const auto perch = find_agent(kivery(), "session-" + std::to_string(i), warnings);
        if (!perch || perch->id != "agent-" + std::to_string(i) || !warnings.str().empty()) {
          ++wrong;
        }
      });
    }
    for (std::thread& t : lookups) t.join();
    EXPECT_EQ(wrong, 0);
    const json entries = cache();
    // A lookup that overwrote another's entry would leave fewer than twelve here.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kAgents)) << "round " << round;
    for (int i = 0; i < kAgents; ++i) {
      EXPECT_EQ(entries["session-" + std::to_string(i)], "agent-" + std::to_string(i));
    }
  }
  reader.request_stop();
  reader.join();
  EXPECT_EQ(torn, 0);
  // Only the cache and its lock sit beside the perches: no temporary files left behind.
  int others = 0;
  for (const auto& entry : fs::directory_iterator(kivery())) others += !entry.is_directory();
  EXPECT_EQ(others, 2);
}

}  // namespace
}  // namespace kiv
