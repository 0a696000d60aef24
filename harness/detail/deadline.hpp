// The one deadline of a bounded child process run, shared by the POSIX and Win32 implementations
// of run_process so that both read a bound the same way.
#pragma once

#include <chrono>
#include <optional>

namespace harness {

using Clock = std::chrono::steady_clock;

// When a run bounded by `timeout` must end; nullopt for no bound (zero, or a bound too far away
// to reach, which must not overflow the clock).
inline std::optional<Clock::time_point> deadline_for(std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) return std::nullopt;
  const auto now = Clock::now();
  if (timeout >
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + timeout;
}

}  // namespace harness
