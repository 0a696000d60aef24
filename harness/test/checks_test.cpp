// The report of each kind of check, byte for byte, and that a passing check reports nothing.
#include "harness/checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace harness {
namespace {

std::string report_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const TestFailure& f) {
    return f.report;
  }
  return "<passed>";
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
         check(true, "x");
         HC_ASSERT(present);
         check_eq(0, 0, "y");
         EXPECT_EQ(require(Result<int>(7), "z"), 7);
       },
       "<passed>"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_of(c.step), c.report) << c.what;
}

TEST(ChecksTest, FailureUnwindsPastStdExceptionHandlers) {
  bool destroyed = false;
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
