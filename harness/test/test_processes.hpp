// For tests whose children start processes of their own: whether such a process has ended, and
// ending one that a failed test would otherwise leave behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "system_facilities.hpp"
#endif

namespace harness::test_processes {

// What the harness finds of what a tool leaves running.  Windows (the run's job) and Linux (/proc
// and the child subreaper) name every process the tool started, also one that left the tool's
// process group; elsewhere (posix/leftovers.cpp) what is left in the group is ended unnamed, and
// one that left it is neither found nor ended.
#if defined(_WIN32) || HOOK_CHAIN_HAVE_SUBREAPER
inline constexpr bool kLeftoversNamed = true;
#else
inline constexpr bool kLeftoversNamed = false;
#endif
inline constexpr const char* kLeftoversUnnamed =
    "this build names no leftover: without /proc and the child subreaper only the tool's "
    "process group is ended";

#ifdef _WIN32
using Pid = DWORD;
inline bool has_ended(Pid pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}
// When the process now holding `pid` started, in the system's own units; 0 when none does.
inline std::uint64_t start_time(Pid pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  ::CloseHandle(h);
  if (!ok) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
inline void kill_leftover(Pid pid) {
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}
#else
using Pid = pid_t;
// Gone, or a zombie waiting for whoever inherited it: either way it holds nothing open.
inline bool has_ended(Pid pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 &&
         line[close_paren + 2] == 'Z';
}
// When the process now holding `pid` started, in clock ticks since boot; 0 when none does or
// the system does not say (no /proc).
inline std::uint64_t start_time(Pid pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // Fields after the command: state is the 3rd of the line, starttime the 22nd.
  std::size_t at = close_paren + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at, nullptr, 10);
}
inline void kill_leftover(Pid pid) {
  ::kill(pid, SIGKILL);
}
#endif

// Whether the process that held `pid` when it started at `started` (its start_time() then) has
// ended.  Systems reuse pids, Wine within seconds when many programs start: a live process with
// the same pid but another start time is another process.
inline bool has_ended(Pid pid, std::uint64_t started) {
  if (has_ended(pid)) return true;
  const std::uint64_t now = start_time(pid);
  return started != 0 && now != 0 && now != started;
}

// Waits, generously, for `pid` to end; ends it if it does not, so that a failed test leaves
// nothing behind.  Returns whether it ended on its own.
inline bool ends_soon(Pid pid) {
  for (int i = 0; i < 1000; ++i) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  kill_leftover(pid);
  return false;
}

}  // namespace harness::test_processes
