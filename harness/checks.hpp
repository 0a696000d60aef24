// Checks: the four ways a test reports a failure.  Every failure throws TestFailure, which ends the
// test at once by unwinding (so everything the test owns is released) and which the runner turns
// into the test's report.
//
//   check(cond, "message, got: {}", value)  ->  the message with its "{}" filled, unquoted
//   HC_ASSERT(cond)                         ->  "assertion failed: " and the condition's source
//   check_eq(actual, expected, "message")   ->  the message, then "  actual: ..." and
//                                               "expected: ..." on lines of their own
//   require(result, "failed to spawn x")    ->  "failed to spawn x: " and the system's error, or
//                                               the system's error alone without a message
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "harness/result.hpp"

namespace harness {

// Thrown by every failed check.  Deliberately not a std::exception, so that a test's own
// catch (const std::exception&) cannot swallow a failure.
struct TestFailure {
  std::string report;
};

[[noreturn]] void fail(std::string report);

// Replaces the first "{}" of `message` with `value`; a message without one is returned as is.
std::string fill_placeholder(std::string_view message, std::string_view value);

inline void check(bool condition, std::string_view message) {
  if (!condition) fail(std::string(message));
}

inline void check(bool condition, std::string_view message, std::string_view value) {
  if (!condition) fail(fill_placeholder(message, value));
}

std::string equality_report(std::string_view message, const std::string& actual,
                            const std::string& expected);

template <class T>
std::string show_value(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <class A, class E>
void check_eq(const A& actual, const E& expected, std::string_view message = {},
              std::string_view value = {}) {
  if (!(actual == expected)) {
    fail(equality_report(fill_placeholder(message, value), show_value(actual),
                         show_value(expected)));
  }
}

// A failed setup step: "<context>: <system error>", or the system error alone.
[[noreturn]] void fail_setup(const Error& error, std::string_view context = {});

template <class T>
T require(Result<T> result, std::string_view context = {}) {
  if (!result.ok()) fail_setup(result.error(), context);
  return std::move(result).value();
}

}  // namespace harness

// A condition check without a message of its own: the report names the condition as written.
#define HC_ASSERT(condition) \
  ::harness::check(static_cast<bool>(condition), "assertion failed: " #condition)
