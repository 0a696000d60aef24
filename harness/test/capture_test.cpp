// Per-test output: log() reaches the test running on this thread, and nothing outside it.
#include "harness/capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace harness {
namespace {

// Each scope makes its context current for its own thread only, so while `other` is current on the
// second thread, `mine` stays current here. The outer scope ends before the last three checks,
// which see the defaults: no timeout, no name, no keeping.
TEST(CaptureTest, LogGoesToTheCurrentTestOnly) {
  TestContext mine(std::chrono::seconds{7}, {}, "mine", true);
  TestContext other(std::chrono::seconds{1}, {}, "other");
  {
    ScopedTestContext scope(mine);
    log("first");
    std::thread([&] {
      ScopedTestContext theirs(other);
      log("elsewhere");
      EXPECT_EQ(current_test_name(), "other");
    }).join();
    log("second");
    EXPECT_EQ(tool_timeout(), std::chrono::seconds{7});
    EXPECT_EQ(current_test_name(), "mine");
    EXPECT_TRUE(keep_failed_sandboxes());
  }
  EXPECT_EQ(mine.captured(), "first\nsecond\n");
  EXPECT_EQ(other.captured(), "elsewhere\n");
  EXPECT_EQ(tool_timeout().count(), 0) << "no bound outside a test";
  EXPECT_EQ(current_test_name(), "");
  EXPECT_FALSE(keep_failed_sandboxes());
}

// With a sink, each log() call hands over its text and the line feed, and captured() stays empty.
TEST(CaptureTest, ALiveSinkGetsEveryWriteAndNothingIsKept) {
  std::string streamed;
  TestContext live(std::chrono::seconds{1}, [&](std::string_view text) { streamed += text; });
  {
    ScopedTestContext scope(live);
    log("one");
    log("two");
  }
  EXPECT_EQ(streamed, "one\ntwo\n");
  EXPECT_EQ(live.captured(), "");
}

}  // namespace
}  // namespace harness
