// Tests of what goes into a run and comes out of it: the input whole and then end of input, both
// outputs byte for byte on their own streams, drained together however large, and of each only
// the first kKeptStreamBytes (or what the caller asks for) kept, while its total and blankness
// cover the whole stream.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "harness/test/process_support.hpp"

namespace harness::process_test {
namespace {

TEST_F(ProcessTest, OutputComesBackByteForByteOnItsOwnStream) {
  struct Case {
    const char* stream;
    const char* hex;
    const char* what;
  };
  const Case cases[] = {
      {"out", "", "nothing"},
      {"out", "6f6b0a0a0a", "trailing line feeds"},
      {"out", "ff fe c328 80 00 41", "invalid UTF-8 and a NUL"},
      {"out", "610d0a620d", "CR LF and a lone CR"},
      {"err", "e282ac ed a080 0a", "UTF-8 and a lone surrogate on stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string hex = c.hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    ProcessOutput out = run_ok(child({"write", c.stream, hex}));
    const bool err = std::string(c.stream) == "err";
    EXPECT_EQ(err ? out.err.bytes : out.out.bytes, from_hex(hex));
    EXPECT_EQ(err ? out.out.bytes : out.err.bytes, "");
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST_F(ProcessTest, InputIsDeliveredExactlyAndThenEndOfInput) {
  struct Case {
    std::string input;
    const char* what;
  };
  const Case cases[] = {
      {"", "empty"},
      {"{\"event\":\"stop\"}\n\n", "a line and trailing line feeds"},
      {std::string("\0\xff\xfe\r\n\x80", 6), "binary bytes"},
      // More than both pipe buffers together: the child answers while we still write.
      {pattern(3 * 1024 * 1024 + 7, 1), "larger than the pipe buffers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOutput out = run_ok(child({"echo"}), c.input);
    EXPECT_TRUE(out.out.bytes == c.input)
        << "got " << out.out.bytes.size() << " bytes of " << c.input.size();
    EXPECT_EQ(out.err.bytes, "eof");  // the child saw end-of-input, right after the input
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsIsDrainedAndItsStartKept) {
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  static_assert(kSize > kKeptStreamBytes);
  ProcessOutput out = run_ok(child({"flood", std::to_string(kSize)}));
  for (bool err : {false, true}) {
    SCOPED_TRACE(err ? "stderr" : "stdout");
    const StreamCapture& got = err ? out.err : out.out;
    EXPECT_EQ(got.total, kSize);
    ASSERT_EQ(got.bytes.size(), kKeptStreamBytes);
    EXPECT_EQ(got.dropped(), kSize - kKeptStreamBytes);
    EXPECT_FALSE(got.blank);
    std::size_t i = 0;
    while (i < got.bytes.size() && got.bytes[i] == flood_byte(err, i)) ++i;
    EXPECT_EQ(i, got.bytes.size()) << "differs at byte " << i;
  }
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(ProcessTest, BlanknessAndTotalsCoverTheWholeStreamNotJustWhatWasKept) {
  const std::size_t past_bound = kKeptStreamBytes + 1024 * 1024;
  struct Case {
    const char* stream;
    const char* unit;  // hex, written `count` times
    std::size_t count;
    const char* tail;  // hex, written once at the end
    std::size_t total;
    bool blank;
    const char* what;
  };
  const Case cases[] = {
      {"out", "20", 0, "", 0, true, "nothing"},
      {"out", "0a", 3, "", 3, true, "line feeds"},
      {"out", "20", 2, "78", 3, false, "a letter after spaces"},
      {"out", "20", past_bound, "", past_bound, true, "spaces past the bound"},
      {"err", "0d0a", past_bound / 2, "21", past_bound + 1, false,
       "a mark after the bound, on stderr"},
      // Three-byte U+3000: the bound cuts the kept bytes inside a sequence, the stream is whole.
      {"out", "e38080", past_bound / 3, "", past_bound / 3 * 3, true, "U+3000 across the bound"},
      {"out", "20", past_bound, "e380", past_bound + 2, false, "a cut-off sequence at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOutput out = run_ok(child({"fill", c.stream, c.unit, std::to_string(c.count), c.tail}));
    const bool err = std::string(c.stream) == "err";
    const StreamCapture& got = err ? out.err : out.out;
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.bytes.size(), std::min(c.total, kKeptStreamBytes));
    EXPECT_EQ(got.blank, c.blank);
    const StreamCapture& other = err ? out.out : out.err;
    EXPECT_EQ(other.total, 0u);
    EXPECT_TRUE(other.blank);
  }
}

TEST_F(ProcessTest, EndlessOutputIsKeptToTheBoundUntilTheRunIsStopped) {
  // Stopped once the child has written past the bound (a sanitizer build on two busy cores
  // writes a few MiB a second).
  std::optional<RunOutcome> r =
      run_stopped_after(child({"flood-forever"}), milliseconds{1000}, [](const RunOutcome& o) {
        return o.error().partial.out.total > std::uint64_t{kKeptStreamBytes};
      });
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
  const StreamCapture& got = r->error().partial.out;
  EXPECT_EQ(got.bytes.size(), kKeptStreamBytes);
  EXPECT_GT(got.total, std::uint64_t{kKeptStreamBytes});
  EXPECT_EQ(got.bytes.find_first_not_of('y'), std::string::npos);
}

// A caller may keep more or less of each stream than the default; the count and blankness still
// cover the whole stream.
TEST_F(ProcessTest, TheCallerChoosesHowMuchOfEachStreamIsKept) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  for (const std::size_t kept :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kSize, std::size_t{64} * 1024 * 1024}) {
    SCOPED_TRACE("kept " + std::to_string(kept));
    RunOutcome r = run_process(child({"flood", std::to_string(kSize)}), "",
                               RunBounds{.timeout = kGenerous, .kept_bytes = kept});
    ASSERT_TRUE(r.ok()) << r.error().description;
    for (const StreamCapture* got : {&r.output().out, &r.output().err}) {
      EXPECT_EQ(got->total, kSize);
      EXPECT_EQ(got->bytes.size(), std::min(kept, kSize));
      EXPECT_FALSE(got->blank);
    }
    std::size_t i = 0;
    while (i < r.output().out.bytes.size() && r.output().out.bytes[i] == flood_byte(false, i)) ++i;
    EXPECT_EQ(i, r.output().out.bytes.size()) << "differs at byte " << i;
    EXPECT_FALSE(r.output().killed);
  }
}

}  // namespace
}  // namespace harness::process_test
