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
//
// Every check also takes the place it is called from (a std::source_location defaulted at the
// call), and a failed one carries it and the facts of what its condition looked at (facts.hpp)
// beside the report: the runner shows them on lines of their own above it, and the report itself
// stays exactly the text above.
//
// A value a report shows (the one that fills "{}", the two of an equality check) comes mostly
// from the tool, so it is shown as show() makes it: never a byte a terminal would take as a
// command, and never longer than kShownValueBytes, however much the tool wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "harness/result.hpp"

namespace harness {

// Thrown by every failed check.  Deliberately not a std::exception, so that a test's own
// catch (const std::exception&) cannot swallow a failure.
struct TestFailure {
  std::string report;
  std::string location;            // "tests/hook_chain.cpp:42 in NAME"; empty for a plain fail()
  std::vector<std::string> facts;  // what the failed check looked at, a line each
};

[[noreturn]] void fail(std::string report);

// A failed check at `where`: the report with the place and the facts noted since the last check.
[[noreturn]] void fail_at(std::string report, const std::source_location& where);

// A check that held: the facts noted for it are dropped, so that the next check shows its own.
void check_held() noexcept;

// `where` as a report's location line shows it: the file relative to the source tree's root,
// the line, and the function's bare name ("tests/hook_chain.cpp:42 in hook_idle_sets_idle_ready").
std::string location_text(const std::source_location& where);

// The bare name of a function as a compiler spells its signature in a source_location:
// "void {anonymous}::f()" (GCC), "void (anonymous namespace)::f()" (clang) and
// "void __cdecl `anonymous-namespace'::f(void)" (MSVC) all give "f".
std::string_view bare_function_name(std::string_view signature);

// How much of a value a report shows, in bytes of what it shows.
inline constexpr std::size_t kShownValueBytes = 4096;

class Shown;

// `value` as a report shows it: printable text, line feeds and tabs as they are, every other
// control character (the rest of C0, DEL, C1) escaped by escape_control, invalid UTF-8 as U+FFFD.
// Past kShownValueBytes it is cut, and a last line says how many bytes were left out:
// "... (N more bytes)".  `not_kept` counts bytes the value is already missing (what the process
// layer did not keep of a stream); a last line names them too: "... (M bytes not kept)".
// Only the shown part is read, so a value of any size costs a few KiB.
Shown show(std::string_view value, std::uint64_t not_kept = 0);

// A value made ready for a report by show(); a check takes it as it is.
class Shown {
 public:
  const std::string& text() const { return text_; }

 private:
  friend Shown show(std::string_view, std::uint64_t);
  explicit Shown(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Replaces the first "{}" of `message` with `value`; a message without one is returned as is.
std::string fill_placeholder(std::string_view message, std::string_view value);

using Here = std::source_location;

inline void check(bool condition, std::string_view message, const Here& where = Here::current()) {
  if (!condition) fail_at(std::string(message), where);
  check_held();
}

inline void check(bool condition, std::string_view message, const Shown& value,
                  const Here& where = Here::current()) {
  if (!condition) fail_at(fill_placeholder(message, value.text()), where);
  check_held();
}

inline void check(bool condition, std::string_view message, std::string_view value,
                  const Here& where = Here::current()) {
  if (!condition) fail_at(fill_placeholder(message, show(value).text()), where);
  check_held();
}

std::string equality_report(std::string_view message, const Shown& actual, const Shown& expected);

// A value of any type that can be written to a stream, shown; text is shown without a copy.
template <class T>
Shown show_value(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return show(std::string_view(value));
  } else {
    std::ostringstream out;
    out << value;
    return show(out.str());
  }
}

template <class A, class E>
void check_eq(const A& actual, const E& expected, std::string_view message, const Shown& value,
              const Here& where = Here::current()) {
  if (!(actual == expected)) {
    fail_at(equality_report(fill_placeholder(message, value.text()), show_value(actual),
                            show_value(expected)),
            where);
  }
  check_held();
}

template <class A, class E>
void check_eq(const A& actual, const E& expected, std::string_view message = {},
              std::string_view value = {}, const Here& where = Here::current()) {
  if (!(actual == expected)) check_eq(actual, expected, message, show(value), where);
  check_held();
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
