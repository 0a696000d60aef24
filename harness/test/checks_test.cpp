// The report of each kind of check, byte for byte, and that a passing check reports nothing.
#include "harness/checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace harness {
namespace {

// Runs `step` and returns the report of the TestFailure it throws, or "<passed>" when it returns
// normally, so that passing and failing steps can share one table. Another type of exception is
// not caught here and leaves through the calling test.
std::string report_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const TestFailure& f) {
    return f.report;
  }
  return "<passed>";
}

TEST(ChecksTest, AFunctionIsNamedAloneWhateverTheCompiler) {
  // The namespace forms hold spaces and parentheses of their own, so neither the first "(" nor the
  // first space marks where the name ends or starts. The last entry is already bare and must come
  // back unchanged.
  const char* const signatures[] = {
      "void {anonymous}::hook_check_clears_idle_ready()",
      "void (anonymous namespace)::hook_check_clears_idle_ready()",
      "void __cdecl `anonymous-namespace'::hook_check_clears_idle_ready(void)",
      "void ns::inner::hook_check_clears_idle_ready(int, char) const",
      "hook_check_clears_idle_ready",
  };
  for (const char* signature : signatures) {
    EXPECT_EQ(bare_function_name(signature), "hook_check_clears_idle_ready") << signature;
  }
}

TEST(ChecksTest, ReportsMatchTheirKind) {
  const std::string out = "line one\nline two\n";
  const int code = 3;
  const bool present = true;
  struct Case {
    const char* what;
    std::function<void()> step;
    std::string report;
  };
  // The steps capture the locals above by reference, which is sound because the loop below runs
  // them before this function returns. In the case with a placeholder, the value "boom\n" keeps
  // its line feed and the separator before "  actual" adds another, hence the blank line in the
  // expected report.
  const Case cases[] = {
      {"message filled with the value, unquoted, line feeds kept",
       [&] { check(false, "should produce empty stdout, got: {}", out); },
       "should produce empty stdout, got: line one\nline two\n"},
      {"empty value ends right after the colon", [&] { check(false, "got: {}", ""); }, "got: "},
      {"a fixed message", [&] { check(false, ".idle-ready should be set"); },
       ".idle-ready should be set"},
      {"braces inside the value are not filled again",
       [&] { check(false, "got: {} and {}", "{}"); }, "got: {} and {}"},
      {"bare condition names its source", [&] { HC_ASSERT(!present); },
       "assertion failed: !present"},
      {"bare condition keeps string literals", [&] { HC_ASSERT(out == "x"); },
       "assertion failed: out == \"x\""},
      {"equality with a message", [&] { check_eq(code, 0, "hook-check should always exit 0"); },
       "hook-check should always exit 0\n  actual: 3\nexpected: 0"},
      {"equality without a message gives the two values", [&] { check_eq(-1, 0); },
       "  actual: -1\nexpected: 0"},
      {"equality message with a placeholder",
       [&] { check_eq(1, 0, "deliver should exit 0, stderr: {}", "boom\n"); },
       "deliver should exit 0, stderr: boom\n\n  actual: 1\nexpected: 0"},
      {"64-bit counts", [&] { check_eq(std::int64_t{0}, std::int64_t{1}, "marked"); },
       "marked\n  actual: 0\nexpected: 1"},
      {"setup step with a message",
       [&] { (void)require(Result<int>(Error{"No such file or directory"}), "failed to spawn x"); },
       "failed to spawn x: No such file or directory"},
      {"setup step without a message",
       [&] { (void)require(Result<int>(Error{"Permission denied"})); }, "Permission denied"},
      {"passing checks report nothing",
       [&] {
         // A failure in one of the first three would throw and give its own report in place of
         // "<passed>". `require` must also hand back the value it unwrapped, here 7.
         check(true, "x");
         HC_ASSERT(present);
         check_eq(0, 0, "y");
         EXPECT_EQ(require(Result<int>(7), "z"), 7);
       },
       "<passed>"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_of(c.step), c.report) << c.what;
}

// What a tool wrote reaches a report as text a terminal only prints: the byte-for-byte forms of
// the escaped value, and the cut of a long one with the count of what it leaves out.
TEST(ChecksTest, ValuesAreShownEscapedAndBounded) {
  // Terminal sequences that would clear the screen and scrollback, set the title, print a false
  // result line in green and conceal what follows.
  const std::string forged =
      "\x1B[2J\x1B[3J\x1B[H\x1B]0;TITLE\x07\x1B[32mtest result: ok. 7 passed; 0 failed\x1B[0m\n"
      "\x1B[8m";
  struct Case {
    const char* what;
    std::string value;
    // Bytes dropped before the value got here; `show` reports them apart from those it cuts
    // itself.
    std::uint64_t not_kept;
    std::string shown;
  };
  // The cut is counted in bytes of the value, not of its escaped form. With two bytes of room
  // left, ESC would need the four of \x1B, so it is left out whole; the "y" after it would fit but
  // goes too, giving "2 more bytes". The control character case passes its length, 7, because its
  // first byte is a NUL.
  const Case cases[] = {
      {"printable text, line feeds and tabs as they are", "a\tb\n\"c\" \\d\n", 0,
       "a\tb\n\"c\" \\d\n"},
      {"escape sequences escaped", forged, 0,
       R"(\x1B[2J\x1B[3J\x1B[H\x1B]0;TITLE\x07\x1B[32mtest result: ok. 7 passed; 0 failed\x1B[0m)"
       "\n"
       R"(\x1B[8m)"},
      {"the rest of C0, DEL and C1", std::string("\0\r\x7F\xC2\x9B\xC2\x85", 7), 0,
       R"(\x00\r\x7F\x9B\x85)"},
      {"invalid UTF-8 as U+FFFD, other characters as they are", "\xFF\xC3\xA9\xE2\x80\xAE", 0,
       "\xEF\xBF\xBD\xC3\xA9\xE2\x80\xAE"},
      {"a cut stream says how much was not kept", "kept", 12, "kept\n... (12 bytes not kept)"},
      {"nothing kept", "", 12, "... (12 bytes not kept)"},
      {"at the bound, whole", std::string(kShownValueBytes, 'x'), 0,
       std::string(kShownValueBytes, 'x')},
      {"past the bound, cut with how much is left out", std::string(kShownValueBytes + 5, 'x'), 0,
       std::string(kShownValueBytes, 'x') + "\n... (5 more bytes)"},
      {"an escape that no longer fits is left out whole",
       std::string(kShownValueBytes - 2, 'x') + "\x1B" + "y", 0,
       std::string(kShownValueBytes - 2, 'x') + "\n... (2 more bytes)"},
      {"a character is never cut", std::string(kShownValueBytes - 1, 'x') + "\xC3\xA9", 0,
       std::string(kShownValueBytes - 1, 'x') + "\n... (2 more bytes)"},
      {"cut and not kept", std::string(kShownValueBytes, 'x') + "\n" + "y", 7,
       std::string(kShownValueBytes, 'x') + "\n... (2 more bytes) ... (7 bytes not kept)"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.value, c.not_kept).text(), c.shown) << c.what;

  // The checks show their values so, the message itself as it is.
  EXPECT_EQ(report_of([&] { check(false, "got: {}", forged.substr(0, 4)); }), R"(got: \x1B[2J)");
  // A value already passed through `show` brings its count of bytes not kept into the message.
  EXPECT_EQ(report_of([&] { check(false, "got: {}", show("\x1B", 3)); }),
            "got: \\x1B\n... (3 bytes not kept)");
  EXPECT_EQ(report_of([&] { check_eq(std::string("\x1B[H"), std::string("ok")); }),
            "  actual: \\x1B[H\nexpected: ok");
  EXPECT_EQ(report_of([&] { check_eq(1, 0, "stderr: {}", "\x07!"); }),
            "stderr: \\x07!\n  actual: 1\nexpected: 0");
}

// However much a tool wrote, a report is a few KiB and showing it reads no more than that.
TEST(ChecksTest, AHugeValueMakesAShortReport) {
  // Each 0xFF is invalid UTF-8 and is shown as U+FFFD, which takes three bytes.
  const std::string flood(10'000'000, '\xFF');
  const std::string report = report_of([&] { check(false, "got: {}", flood); });
  // Only a third of the bound in input bytes fits. Were the bound 100, 33 bytes would be shown as
  // 99 and the tail would count 9,999,967 more.
  const std::string tail =
      "\n... (" + std::to_string(flood.size() - kShownValueBytes / 3) + " more bytes)";
  // The 5 is the length of "got: "; dividing and multiplying by 3 rounds the bound down to whole
  // characters.
  EXPECT_EQ(report.size(), 5 + kShownValueBytes / 3 * 3 + tail.size());
  EXPECT_TRUE(report.ends_with(tail));
  const std::string equality = report_of([&] { check_eq(flood, std::string("x")); });
  // The 100 leaves room for the two labels, the note about the cut and the one-byte expected
  // value.
  EXPECT_LT(equality.size(), kShownValueBytes + 100);
}

// A step may have its own handler for std::exception, and a failed check inside it must still
// reach the runner. Were it caught there, the step would return and the report would be
// "<passed>".
TEST(ChecksTest, FailureUnwindsPastStdExceptionHandlers) {
  bool destroyed = false;
  // Sets the flag only on destruction, which shows that the failure unwinds the stack and so
  // releases what a test holds.
  struct Guard {
    bool& flag;
    ~Guard() { flag = true; }
  };
  const std::string report = report_of([&] {
    try {
      Guard guard{destroyed};
      check(false, "stop here");
    } catch (const std::exception&) {
      ADD_FAILURE() << "a failure must not look like a std::exception";
    }
  });
  EXPECT_EQ(report, "stop here");
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace harness
