// Child processes for the tests, with posix_spawn.  The child's streams are unlinked temporary
// files rather than pipes: nothing can fill up or break, so no poll loop and no SIGPIPE, and the
// descriptors are close-on-exec so children started by other threads never inherit them.
#include "spawn.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

// Runs a program to its end with given input, arguments and environment changes, and returns its
// exit code and both output streams. Input is written to a scratch file before the child starts,
// and the output files are read only after it has been reaped, so parent and child never wait on
// each other's streams. In between, the parent polls for the exit and kills a child that outlasts
// the limit. On Windows nothing is spawned: can_spawn() says so, and run_program returns an empty
// result.
extern char** environ;
#endif

namespace kiv::testing {

#ifdef _WIN32

bool can_spawn() {
  return false;
}

RunResult run_program(const std::string&, const std::vector<std::string>&, const std::string&,
                      const std::vector<EnvSetting>&, std::chrono::milliseconds) {
  return {};
}

#else

namespace {

// An anonymous temporary file, gone from the directory as soon as it is open.
class ScratchFile {
 public:
  ScratchFile() {
    std::string name = (std::filesystem::temp_directory_path() / "kiv-spawn-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("mkostemp: " + std::string(std::strerror(errno)));
    ::unlink(name.c_str());
  }
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return fd_; }

  // Uses pwrite because the child's stdin will share this descriptor's file offset. That offset
  // stays at 0, so the child reads the input from its beginning without a seek. Short writes carry
  // on from `done`.
  void write_all(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("pwrite: " + std::string(std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads from offset 0 wherever the child's writes left the shared offset. The bytes gathered so
  // far give the next position: 10000 bytes arrive as 8192, then 1808, then a read of 0 ends the
  // loop.
  std::string read_all() const {
    std::string data;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// The parent's environment with `changes` applied; a later change to a name wins.
std::vector<std::string> child_environment(const std::vector<EnvSetting>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const EnvSetting& change : changes) changed = changed || change.name == name;
    if (!changed) result.emplace_back(text);
  }
  for (auto change = changes.begin(); change != changes.end(); ++change) {
    const auto overridden = std::find_if(change + 1, changes.end(), [&](const EnvSetting& later) {
      return later.name == change->name;
    });
    if (change->value && overridden == changes.end()) {
      result.push_back(change->name + "=" + *change->value);
    }
  }
  return result;
}

// The pointers borrow from `strings`, which must stay alive and unmodified while they are in use.
// The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Ties the actions to a scope, so they are destroyed also when run_program throws.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

bool can_spawn() {
  return true;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::vector<EnvSetting>& env,
                      std::chrono::milliseconds limit) {
  ScratchFile in, out, err;
  in.write_all(input);

  // By convention argv[0] is the program itself, so the caller's arguments start at index 1.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  SpawnActions spawn;
  // The copies made by dup2 do not inherit close-on-exec, so the child keeps streams 0 to 2 while
  // the original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&spawn.actions, in.fd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err.fd(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &spawn.actions, nullptr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    // The loop goes on after the kill, since the child must still be reaped; the flag keeps the
    // signal from being sent twice. Until waitpid reaps it, the pid cannot be reused, so the kill
    // cannot hit another process.
    if (std::chrono::steady_clock::now() > deadline && !result.timed_out) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(pause);
    // Waits run 200, 400, 800, 1600, 3200, then 5000 microseconds, so short programs return
    // quickly and long ones cost little polling.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  // A child ended by a signal, such as the kill above, has no exit status and reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = out.read_all();
  result.err = err.read_all();
  return result;
}

#endif

}  // namespace kiv::testing
