// The program the process tests start as their child.  The first argument picks a behaviour:
//   exit N                  exit with code N
//   echo [DELAY_MS]         after the delay, copy stdin to stdout byte for byte, then write
//                           "eof" to stderr
//   args ARG...             print each argument as LENGTH:ARG, one per line
//   crt-args ARG...         the same, as the C runtime split them for main (on Windows, where
//                           args reads CommandLineToArgvW, in the ANSI code page)
//   env NAME...             print each variable's value, or <unset>, one per line
//   flood N                 write N bytes of a pattern to stdout and N to stderr, interleaved
//   write out|err HEX       write the bytes spelled in hex to stdout or stderr
//   sleep-ms N              sleep N milliseconds, then exit 0
//   sleep-forever [TEXT]    write TEXT to stderr, if given, then never end on its own
//   wait-file PATH          exit 0 once PATH exists
//   close-stdin             close stdin without reading and exit 0
//   close-outputs-and-sleep close stdout and stderr, then never end on its own
//   grandchild PIDFILE      start a grandchild that holds stdout open and never ends, write its
//                           pid to PIDFILE, then exit 0
//   fill out|err HEX N [TAIL]
//                           write the bytes spelled in HEX N times, then those in TAIL
//   flood-forever           write to stdout without end
//   leave-child PIDFILE     start a grandchild with its streams on the null device that never
//                           ends, write its pid to PIDFILE, then exit 0
//   linger MS HEX           write the bytes spelled in HEX to stdout, start a grandchild that
//                           holds stdout for MS milliseconds, then exit 0
//   hang-recording DIR [SUFFIX]
//                           create DIR/PID (PID and SUFFIX) for its own pid, never end
// and, on Windows only:
//   hand-outputs PID TEXT   give the process PID copies of its stdout and stderr, print their
//                           handle values on stdout ("OUT ERR\n") and TEXT on stderr, never end
//                           on its own: the run's pipes stay open after this child is gone, as
//                           they do under Wine when a half-made process holds them
// and, on POSIX only:
//   signals                 print the SIGPIPE disposition and whether the signal mask is empty
//   kill-self               end by SIGKILL
//   leave-detached PIDFILE  like leave-child, the grandchild in a session of its own (setsid)
//   leave-threaded PIDFILE  like leave-child, the grandchild running three threads that exist
//                           before this program ends
//   hang-with-detached DIR  start a grandchild in a session of its own that creates DIR/PID.helper
//                           for its pid and never ends, create DIR/PID for its own, never end
//   hang-with-unclaimable DIR
//                           like hang-with-detached, the grandchild also without a parent (the
//                           suite adopts it) and with no environment, so that no run can claim it
//   session                 print whether it leads a session of its own and has a terminal
//   leave-execing PIDFILE N start a helper in a session of its own that execs itself N times
//                           (exec-chain N) and then never ends, write its pid to PIDFILE, exit 0
//   leave-forking PIDFILE S keep|shed
//                           start a helper that forks and lets its parent exit, again and again
//                           for S seconds (fork-chain), with this program's environment or none,
//                           write its first pid to PIDFILE, exit 0
// and, on Linux only:
//   leave-hydra PIDFILE S   start a helper with no environment that is two processes at all
//                           times, each replacing the other when it dies (hydra), for S seconds,
//                           write its first pid to PIDFILE, exit 0
// and, on Windows only:
//   env-entries NAME        print every entry of the environment block whose name is NAME in
//                           any case, as NAME=VALUE, one per line
// A PIDFILE, and a DIR/PID file, holds the process's pid and start time on one line
// (harness/test/test_processes.hpp).
// Arguments and values are UTF-8 on every system (on Windows the wide ones are converted).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>

extern char** environ;
#endif

#include "harness/test/test_processes.hpp"

namespace {

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The pattern "flood" writes; process_support.cpp computes the same bytes to check them.  The two
// streams differ so that a swap shows.
char flood_byte(bool err, std::size_t i) {
  return err ? static_cast<char>((i % 241) ^ 0x5a) : static_cast<char>(i % 251);
}

bool write_all(std::FILE* f, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
}

int flood(std::size_t n) {
  constexpr std::size_t kPiece = 16 * 1024;
  std::string piece;
  for (std::size_t done = 0; done < n; done += kPiece) {
    std::size_t len = std::min(kPiece, n - done);
    for (bool err : {false, true}) {
      piece.resize(len);
      for (std::size_t i = 0; i < len; ++i) piece[i] = flood_byte(err, done + i);
      if (!write_all(err ? stderr : stdout, piece)) return 1;
    }
  }
  return 0;
}

long current_pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

int echo(const char* delay_ms) {
  if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay_ms)));
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    if (std::fwrite(buf, 1, n, stdout) != n) return 1;
  }
  if (std::ferror(stdin) || std::fflush(stdout) != 0) return 1;
  std::fputs("eof", stderr);
  return 0;
}

#ifdef _WIN32
std::string to_utf8(std::wstring_view w) {
  const int wlen = static_cast<int>(w.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wlen, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wlen, out.data(), n, nullptr, nullptr);
  return out;
}

// The command line as the C runtime splits it, in UTF-8 rather than the ANSI code page.
std::vector<std::string> utf8_arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

int print_env_entries(const char* name) {
  const std::wstring wname(name, name + std::strlen(name));  // the names used here are ASCII
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring_view entry(p);
    const std::wstring_view entry_name = entry.substr(0, entry.find(L'=', 1));
    if (CompareStringOrdinal(entry_name.data(), static_cast<int>(entry_name.size()), wname.data(),
                             static_cast<int>(wname.size()), TRUE) == CSTR_EQUAL) {
      std::printf("%s\n", to_utf8(entry).c_str());
    }
  }
  FreeEnvironmentStringsW(block);
  return 0;
}
#endif

// A variable's value in UTF-8.  On Windows getenv gives the ANSI code page's rendering of the
// UTF-16 block, so the wide one is read and converted.
std::optional<std::string> env_utf8(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::strlen(name));  // the names used here are ASCII
  const wchar_t* w = _wgetenv(wname.c_str());
  if (w == nullptr) return std::nullopt;
  return to_utf8(w);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

#ifndef _WIN32
int report_signals() {
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  const char* disposition = (sa.sa_flags & SA_SIGINFO) ? "handled"
                            : sa.sa_handler == SIG_DFL ? "default"
                            : sa.sa_handler == SIG_IGN ? "ignored"
                                                       : "handled";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool empty = true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) empty = false;
  }
  std::printf("sigpipe=%s mask=%s\n", disposition, empty ? "empty" : "blocked");
  return 0;
}

#endif

// The pid and, to tell the process from a later one given the same pid, its start time.
void write_pid(const std::string& path, long pid) {
  std::ofstream(path) << harness::test_processes::record_of(
      static_cast<harness::test_processes::Pid>(pid));
}

// Starts a copy of this program with `mode` ("sleep-forever", "sleep-ms 500"), holding the
// inherited streams or, without `keep_streams`, none; in a session of its own if asked (POSIX).
#ifdef _WIN32
// Copies of this process's stdout and stderr handed to process `pid`, their values there
// printed on stdout and `text` on stderr.
bool hand_outputs(unsigned long pid, const char* text) {
  HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid));
  if (target == nullptr) return false;
  HANDLE copies[2] = {};
  const DWORD streams[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i) {
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(streams[i]), target, &copies[i], 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
      CloseHandle(target);
      return false;
    }
  }
  CloseHandle(target);
  std::printf("%llu %llu\n",
              static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(copies[0])),
              static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(copies[1])));
  return std::fflush(stdout) == 0 && write_all(stderr, text);
}
#endif

// Returns its pid, or -1.
long start_helper(const std::string& mode, bool keep_streams, bool new_session = false) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  (void)new_session;
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len == MAX_PATH) return -1;
  std::wstring line =
      L"\"" + std::wstring(self, len) + L"\" " + std::wstring(mode.begin(), mode.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE null = INVALID_HANDLE_VALUE;
  if (keep_streams) {
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) return -1;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    // Only the null device: the pipes of this program must not reach the helper.
    SetHandleInformation(GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), HANDLE_FLAG_INHERIT, 0);
  }
  // A helper without streams needs no console either (under Wine the console host holds the
  // console's other handles open while any process is attached to it).
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, keep_streams ? 0 : DETACHED_PROCESS,
                     nullptr, nullptr, &startup, &info);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) return -1;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
#else
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (new_session) setsid();
  if (!keep_streams) {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  }
  if (mode == "sleep-forever") sleep_forever();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 9)));
  _exit(0);
#endif
}

// Starts a copy of this program that holds the inherited stdout and stderr and never ends.
int grandchild(const char* pidfile) {
  long pid = start_helper("sleep-forever", true);
  if (pid < 0) return 1;
  write_pid(pidfile, pid);
  return 0;
}

std::string from_hex(const char* hex) {
  std::string bytes;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return bytes;
}

int fill(const char* stream, const char* hex, std::size_t count, const char* tail) {
  std::FILE* f = std::strcmp(stream, "err") == 0 ? stderr : stdout;
  const std::string unit = from_hex(hex);
  std::string piece;
  while (piece.size() < 64 * 1024) piece += unit;
  const std::size_t per_piece = piece.size() / unit.size();
  for (std::size_t done = 0; done < count; done += per_piece) {
    const std::size_t units = std::min(per_piece, count - done);
    if (std::fwrite(piece.data(), unit.size(), units, f) != units) return 1;
  }
  return write_all(f, tail ? from_hex(tail) : std::string()) ? 0 : 1;
}

[[noreturn]] void flood_forever() {
  const std::string piece(64 * 1024, 'y');
  for (;;) {
    if (!write_all(stdout, piece)) std::exit(1);
  }
}

[[noreturn]] void hang_recording(const std::string& dir, const std::string& suffix = "") {
  std::ofstream(dir + "/" + std::to_string(current_pid()) + suffix)
      << harness::test_processes::record_of(
             static_cast<harness::test_processes::Pid>(current_pid()));
  sleep_forever();
}

#ifndef _WIN32
// Starts a grandchild on the null device that runs three threads and never ends; returns once
// the threads exist (a thread exists once std::thread's constructor returns).
int leave_threaded(const char* pidfile) {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    for (int i = 0; i < 3; ++i) std::thread(sleep_forever).detach();
    if (write(ready[1], "r", 1) != 1) _exit(1);
    sleep_forever();
  }
  close(ready[1]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) return 1;
  write_pid(pidfile, pid);
  return 0;
}

// A grandchild in a session of its own and this program, both recorded in `dir`, both hanging.
int hang_with_detached(const char* dir) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    setsid();
    hang_recording(dir, ".helper");
  }
  hang_recording(dir);
}

// Like hang_with_detached, the grandchild also without a parent, so that the suite adopts it while
// this one still runs, and with no environment: no run can claim it.
int hang_with_unclaimable(const char* dir) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    // Its environment shed by starting itself again without one, where it can find itself.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) hang_recording(dir, ".helper");
    self[n] = '\0';
    std::string hang = "hang-recording", where = dir, suffix = ".helper";
    char* argv[] = {self, hang.data(), where.data(), suffix.data(), nullptr};
    char* no_environment[] = {nullptr};
    execve(self, argv, no_environment);
    _exit(127);
  }
  hang_recording(dir);
}

// Whether this process leads a session of its own, and whether it has a terminal to open.
int report_session() {
  const bool own = getsid(0) == getpid();
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::printf("session=%s terminal=%s\n", own ? "own" : "shared", tty >= 0 ? "yes" : "none");
  return 0;
}

// Starts a copy of this program as `argv` (argv[0] is this program's path), in a session of its
// own, on the null device, with the inherited environment or, with `shed_environment`, none;
// writes its pid to `pidfile`.
int leave_exec(const std::string& pidfile, std::vector<std::string> args, bool shed_environment) {
  std::fflush(stdout);
  std::fflush(stderr);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    char* empty[] = {nullptr};
    execve(self, argv.data(), shed_environment ? empty : environ);
    _exit(127);
  }
  write_pid(pidfile, pid);
  return 0;
}

// Execs itself `left` more times, then never ends: most of its life is spent inside execve.
[[noreturn]] void exec_chain(long left) {
  if (left > 0) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::string mode = "exec-chain", count = std::to_string(left - 1);
      char* argv[] = {self, mode.data(), count.data(), nullptr};
      execv(self, argv);
    }
  }
  sleep_forever();
}

// Forks, and the parent exits at once, the child going on in a session of its own, again and
// again: at any moment one or two of it live, each under a new pid.  It gives up at the time
// `until` (seconds since the epoch), so that a test that fails leaves nothing for long.
[[noreturn]] void fork_chain(long until) {
  for (;;) {
    if (std::time(nullptr) > until) _exit(0);
    const pid_t pid = fork();
    if (pid > 0) _exit(0);
    if (pid == 0) {
      setsid();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

#ifdef __linux__
// Two of it at all times, each ready to replace the other: a parent that forks a child and, when
// the child dies, forks another, and a child that learns of its parent's death (PR_SET_PDEATHSIG)
// and then forks a child of its own.  Killed one at a time, it never ends; stopped together
// first, it does.  It gives up at the time `until`, whatever happens.
[[noreturn]] void hydra(long until) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  for (;;) {
    if (std::time(nullptr) > until) _exit(0);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGUSR1);
      const timespec second{1, 0};
      while (getppid() == parent && sigtimedwait(&usr1, nullptr, &second) < 0) {
        if (std::time(nullptr) > until) _exit(0);
      }
    } else {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}
#endif
#endif

// Starts a helper that never ends (see start_helper) and writes its pid to `pidfile`.
int leave_helper(const char* pidfile, bool new_session) {
  long pid = start_helper("sleep-forever", false, new_session);
  if (pid < 0) return 1;
  write_pid(pidfile, pid);
  return 0;
}

// The arguments after the mode: UTF-8 on every system, and as the C runtime split them.
struct Args {
  std::vector<const char*> utf8;
  std::vector<const char*> crt;

  const char* operator[](std::size_t i) const { return utf8[i]; }
  const char* optional(std::size_t i) const { return i < utf8.size() ? utf8[i] : nullptr; }
};

int print_lengths(const std::vector<const char*>& args) {
  for (const char* a : args) std::printf("%zu:%s\n", std::strlen(a), a);
  return 0;
}

int print_env(const Args& args) {
  for (const char* name : args.utf8) {
    std::optional<std::string> value = env_utf8(name);
    std::printf("%s\n", value ? value->c_str() : "<unset>");
  }
  return 0;
}

// Each mode, the arguments it needs at least, and what it does (the table at the top).
struct Mode {
  std::string_view name;
  std::size_t needs;
  int (*run)(const Args&);
};

constexpr Mode kModes[] = {
    {"exit", 1, [](const Args& a) { return std::atoi(a[0]); }},
    {"echo", 0, [](const Args& a) { return echo(a.optional(0)); }},
    {"args", 0, [](const Args& a) { return print_lengths(a.utf8); }},
    {"crt-args", 0, [](const Args& a) { return print_lengths(a.crt); }},
    {"env", 0, print_env},
    {"flood", 1, [](const Args& a) { return flood(std::strtoull(a[0], nullptr, 10)); }},
    {"write", 2,
     [](const Args& a) {
       return write_all(std::strcmp(a[0], "err") == 0 ? stderr : stdout, from_hex(a[1])) ? 0 : 1;
     }},
    {"fill", 3,
     [](const Args& a) {
       return fill(a[0], a[1], std::strtoull(a[2], nullptr, 10), a.optional(3));
     }},
    {"flood-forever", 0, [](const Args&) -> int { flood_forever(); }},
    {"leave-child", 1, [](const Args& a) { return leave_helper(a[0], false); }},
    {"linger", 2,
     [](const Args& a) {
       if (!write_all(stdout, from_hex(a[1]))) return 1;
       return start_helper(std::string("sleep-ms ") + a[0], true) < 0 ? 1 : 0;
     }},
    {"hang-recording", 1,
     [](const Args& a) -> int { hang_recording(a[0], a.optional(1) ? a[1] : ""); }},
    {"sleep-ms", 1,
     [](const Args& a) {
       std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(a[0])));
       return 0;
     }},
    {"sleep-forever", 0,
     [](const Args& a) -> int {
       if (const char* text = a.optional(0)) {
         std::fputs(text, stderr);
         std::fflush(stderr);
       }
       sleep_forever();
     }},
    {"wait-file", 1,
     [](const Args& a) {
       while (!std::ifstream(a[0])) std::this_thread::sleep_for(std::chrono::milliseconds(10));
       return 0;
     }},
    {"close-stdin", 0,
     [](const Args&) {
       std::fclose(stdin);
       return 0;
     }},
    {"close-outputs-and-sleep", 0,
     [](const Args&) -> int {
       std::fclose(stdout);
       std::fclose(stderr);
       sleep_forever();
     }},
#ifndef _WIN32
    {"signals", 0, [](const Args&) { return report_signals(); }},
    {"kill-self", 0,
     [](const Args&) {
       raise(SIGKILL);
       return 0;
     }},
    {"leave-detached", 1, [](const Args& a) { return leave_helper(a[0], true); }},
    {"leave-threaded", 1, [](const Args& a) { return leave_threaded(a[0]); }},
    {"hang-with-detached", 1, [](const Args& a) { return hang_with_detached(a[0]); }},
    {"hang-with-unclaimable", 1, [](const Args& a) { return hang_with_unclaimable(a[0]); }},
    {"session", 0, [](const Args&) { return report_session(); }},
    {"leave-execing", 2,
     [](const Args& a) {
       return leave_exec(a[0], {"exec-chain", a[1]}, false);
     }},
    {"exec-chain", 1, [](const Args& a) -> int { exec_chain(std::atol(a[0])); }},
    {"leave-forking", 3,
     [](const Args& a) {
       const long until = static_cast<long>(std::time(nullptr)) + std::atol(a[1]);
       return leave_exec(a[0], {"fork-chain", std::to_string(until)}, std::string(a[2]) == "shed");
     }},
    {"fork-chain", 1, [](const Args& a) -> int { fork_chain(std::atol(a[0])); }},
#ifdef __linux__
    {"leave-hydra", 2,
     [](const Args& a) {
       const long until = static_cast<long>(std::time(nullptr)) + std::atol(a[1]);
       return leave_exec(a[0], {"hydra", std::to_string(until)}, true);
     }},
    {"hydra", 1, [](const Args& a) -> int { hydra(std::atol(a[0])); }},
#endif
#else
    {"env-entries", 1, [](const Args& a) { return print_env_entries(a[0]); }},
    {"hand-outputs", 2,
     [](const Args& a) -> int {
       if (!hand_outputs(std::strtoul(a[0], nullptr, 10), a[1])) return 1;
       sleep_forever();
     }},
#endif
    {"grandchild", 1, [](const Args& a) { return grandchild(a[0]); }},
};

// The command line in UTF-8: on Windows the wide one, converted, with the standard streams made
// binary, so that bytes pass as they are; elsewhere argv itself.
std::vector<std::string> utf8_command_line(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return utf8_arguments();
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> command_line = utf8_command_line(argc, argv);
  const std::string mode = command_line.size() > 1 ? command_line[1] : "";
  Args args;
  for (std::size_t i = 2; i < command_line.size(); ++i)
    args.utf8.push_back(command_line[i].c_str());
  for (int i = 2; i < argc; ++i) args.crt.push_back(argv[i]);
  for (const Mode& m : kModes) {
    if (m.name == mode && args.utf8.size() >= m.needs) return m.run(args);
  }
  std::fprintf(stderr, "test_child: unknown mode '%s'\n", mode.c_str());
  return 2;
}
