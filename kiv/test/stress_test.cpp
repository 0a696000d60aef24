// Many deliverers and hook-checks at once for one agent, all separate kiv processes: every message
// must come out of exactly one hook-check, none lost and none shown twice, and no deliver may
// fail for a busy spool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "kiv/test/test_support.hpp"

namespace kiv {
namespace {

// Runs real deliver and hook-check processes against one perch from twelve threads, then accounts
// for each message. Deliverer threads send numbered bodies while checker threads drain the spool
// until the last deliverer is done. The threads only collect outputs and failures under one mutex;
// parsing and counting wait until they are joined. A last hook-check takes what the checkers left,
// and at the end the spool's own rows are compared.
constexpr int kDeliverers = 8;
constexpr int kMessagesEach = 100;
constexpr int kCheckers = 4;
// Generous: the test only has to finish, however slow the machine; nothing is timed.
constexpr auto kDeadline = std::chrono::minutes(10);

TEST(Stress, ConcurrentDeliverersAndHookChecksLoseAndRepeatNothing) {
  const test::TempHome home;
  test::make_perch(home.kivery(), "stress-agent", "stress-session");
  const std::vector<std::pair<std::string, std::string>> env = {{"ZEL_HOME", home.root().string()}};
  const std::vector<std::string> unset = {"KIV_SESSION_ID"};
  const auto give_up_at = std::chrono::steady_clock::now() + kDeadline;
  const auto out_of_time = [&] { return std::chrono::steady_clock::now() > give_up_at; };

  std::mutex lock;
  std::vector<std::string> outputs;
  std::vector<std::string> failures;
  // Called from several threads, so it takes the mutex. Text on stderr counts as a failure even
  // with exit 0; a good run with empty stdout is not kept, so outputs holds only text to parse.
  const auto record = [&](const std::string& what, const test::Outcome& r) {
    const std::lock_guard guard(lock);
    if (r.code != 0 || r.timed_out || !r.err.empty()) {
      failures.push_back(what + " exit " + std::to_string(r.code) + ": " + r.err);
    } else if (!r.out.empty()) {
      outputs.push_back(r.out);
    }
  };
  // A helper that throws inside a thread would end the whole run; note it as a failure instead.
  const auto guarded = [&](auto body) {
    // The body is copied because guarded() has returned by the time the thread calls it; the
    // locals captured by reference outlive the threads through the joins below.
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        const std::lock_guard guard(lock);
        failures.push_back(std::string("helper failed: ") + e.what());
      }
    };
  };
  const auto hook_check = [&] {
    return test::run_kiv({"hook-check"}, R"({"session_id":"stress-session"})", env, unset);
  };

  std::atomic<int> deliverers_left{kDeliverers};
  std::vector<std::thread> threads;
  for (int d = 0; d < kDeliverers; ++d) {
    threads.emplace_back(guarded([&, d] {
      // Counts down in a destructor so that a throwing body does it too; otherwise the checkers
      // would keep looping until the deadline.
      struct Finished {
        std::atomic<int>& left;
        ~Finished() { --left; }
      } finished{deliverers_left};
      const std::string sender = "sender-" + std::to_string(d);
      for (int m = 0; m < kMessagesEach && !out_of_time(); ++m) {
        const std::string body = "message " + std::to_string(d) + "/" + std::to_string(m) + "\n";
        const auto r = test::run_kiv({"deliver", "stress-agent", sender}, body, env, unset);
        // Recorded on failure only: any stdout of a good deliver would land in outputs and be
        // parsed as hook JSON.
        if (r.code != 0 || r.timed_out) record("deliver " + body, r);
      }
    }));
  }
  for (int c = 0; c < kCheckers; ++c) {
    threads.emplace_back(guarded([&] {
      while (deliverers_left > 0 && !out_of_time()) record("hook-check", hook_check());
    }));
  }
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(out_of_time()) << "the run did not finish in time";
  // A message delivered after the checkers' last look is still waiting here, so one more check
  // must collect it.
  record("final hook-check", hook_check());
  EXPECT_EQ(hook_check().out, "") << "nothing may be left after the final hook-check";

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::map<std::string, int> seen;
  const std::regex element("<message from=\"sender-(\\d+)\">(message \\d+/\\d+)\n</message>");
  for (const std::string& output : outputs) {
    const std::string context =
        nlohmann::json::parse(output)["hookSpecificOutput"]["additionalContext"];
    for (std::sregex_iterator it(context.begin(), context.end(), element), end; it != end; ++it) {
      ++seen[(*it)[2]];
    }
  }
  int missing = 0, repeated = 0;
  for (int d = 0; d < kDeliverers; ++d) {
    for (int m = 0; m < kMessagesEach; ++m) {
      // Indexing inserts a zero for an absent body, so after this loop the map holds all 800
      // expected keys and the size check below fails only for a body outside that set.
      const int times = seen[("message " + std::to_string(d) + "/" + std::to_string(m))];
      missing += times == 0;
      repeated += times > 1;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDeliverers * kMessagesEach));
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  for (const auto& row : test::rows(home.kivery() / "stress-agent" / "spool.db")) {
    EXPECT_EQ(row.delivered, 1) << row.body;
  }
}

}  // namespace
}  // namespace kiv
