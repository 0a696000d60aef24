// Result<T>: the value of an operation that talks to the operating system, or the system's own
// description of why it could not complete.  The harness returns these instead of throwing so
// that the caller decides what a failure means: the suite turns them into setup failures with a
// message of its own (see checks.hpp, require()).
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace harness {

// The description of a failed system operation, e.g. "No such file or directory".
struct Error {
  std::string description;

  static Error from_errno(int err) { return Error{std::generic_category().message(err)}; }
  static Error from_code(const std::error_code& ec) { return Error{ec.message()}; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// For operations that yield nothing but success.
struct Done {};
using Status = Result<Done>;

}  // namespace harness
