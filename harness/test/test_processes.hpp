// For tests whose children start processes of their own: how a child records such a process (its
// pid and start time, which tell it from a later process given the same pid), whether it has
// ended, and ending one that a failed test would otherwise leave behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
// When the process behind `process` started, in the system's own units; 0 when it cannot say.
inline std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
// When the process now holding `pid` started, in the system's own units; 0 when none does.
inline std::uint64_t start_time(Pid pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return 0;
  const std::uint64_t created = creation_time(h);
  ::CloseHandle(h);
  return created;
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
// A uid that no account has and that no other test, nor another run of this one, takes: for a
// program run under RLIMIT_NPROC, which counts every task of its user on the machine (tests that
// ran as nobody once filled each other's room).
inline uid_t user_of_its_own() {
  return static_cast<uid_t>(2'000'000'000 + ::getpid() % 1'000'000);
}

// Whether a user with neither the owner's nor the group's rights can pass through every directory
// from the root to `dir`.
inline bool others_reach(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::path at = std::filesystem::absolute(dir, ec);; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (at == at.parent_path()) return true;
  }
}

// Where a test that runs something as another user (nobody, or a user of its own) makes its temp
// dir: the system's temp dir where others reach it, else /tmp where they do (a TMPDIR of mode
// 0700, as macOS gives every user, lets nobody in); empty when neither, for the test to skip.
inline std::filesystem::path temp_parent_for_others() {
  std::error_code ec;
  const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
  if (!ec && others_reach(system)) return system;
  if (others_reach("/tmp")) return "/tmp";
  return {};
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

// How long ends_soon waits: the harness ends what a run leaves before the run returns, so only a
// process that it failed to end takes this long, and a loaded machine does not come near it.
inline constexpr std::chrono::seconds kEndWait{60};

// Waits for the process that held `pid` when it started at `started` (0: not known, the pid
// alone tells) to end; ends it if it does not, so that a failed test leaves nothing behind.
// Returns whether it ended on its own.  Another process given the same pid meanwhile is neither
// waited for nor ended.
#ifdef _WIN32
inline bool ends_soon(Pid pid, std::uint64_t started = 0) {
  // A handle holds on to the process itself, whatever the pid is given to next.
  const HANDLE h = ::OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no process has the pid
  const std::uint64_t now = creation_time(h);
  bool ended = started != 0 && now != 0 && now != started;
  if (!ended) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kEndWait);
    ended = ::WaitForSingleObject(h, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(h, 1);
  }
  ::CloseHandle(h);
  return ended;
}
#else
inline bool ends_soon(Pid pid, std::uint64_t started = 0) {
  const auto give_up = std::chrono::steady_clock::now() + kEndWait;
  while (!has_ended(pid, started)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      if (started == 0 || start_time(pid) == started) kill_leftover(pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  return true;
}
#endif

// How a test's child records a process it started, or itself, for the test to check on: the pid
// and its start time, on one line, written while the process runs.
inline std::string record_of(Pid pid) {
  return std::to_string(pid) + ' ' + std::to_string(start_time(pid)) + '\n';
}

struct Recorded {
  Pid pid = 0;  // 0 while the record is not complete
  std::uint64_t started = 0;
};

// The process recorded in `file` by record_of().
inline Recorded read_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Recorded recorded;
  if (text.empty() || text.back() != '\n') return recorded;
  std::istringstream fields(text);
  if (!(fields >> recorded.pid >> recorded.started)) recorded = Recorded();
  return recorded;
}

// Ends the helpers in sessions of their own that the tools of a run recorded in `dir`
// (DIR/PID.helper), where the harness does not reach beyond a tool's process group to end them
// itself: a test that starts such a tool leaves none of them running.
inline void end_unreached_helpers(const std::filesystem::path& dir) {
  if (kLeftoversNamed) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (!entry.path().filename().string().ends_with(".helper")) continue;
    const Recorded helper = read_record(entry.path());
    if (helper.pid > 0 && !has_ended(helper.pid, helper.started)) kill_leftover(helper.pid);
  }
}

}  // namespace harness::test_processes
