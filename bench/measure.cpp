// Measured and checked child-process runs.  The benchmark runs its measurements on one thread at a
// time (the contention figure's senders aside, which it times as a whole), so the change in
// RUSAGE_CHILDREN over a run is that run's children.
#include "measure.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "harness/options.hpp"
#include "harness/posix/fd.hpp"
#include "harness/text.hpp"
#include "harness/transcript.hpp"

// Handed unchanged to posix_spawn in bare_spawn, so the bare child runs with this process's own
// environment.
extern char** environ;

namespace bench {

namespace {

// User plus system time of the children already waited for; one still running or not yet reaped
// adds nothing. A tv_sec of 1 with a tv_usec of 500000 counts as 1.5.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string system_error(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

using harness::Fd;

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps the child from inheriting these descriptors; it gets only the dup2 copies,
  // which lack the flag. Otherwise it would hold the write end of its own stdin and never see end
  // of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = Fd(fds[0]);
  pipe.write = Fd(fds[1]);
  return true;
}

// Reads `fd` to its end; returns the number of bytes, or -1 on an error.
long drain(const Fd& fd) {
  char buffer[4096];
  long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      total += n;
    } else if (n == 0) {
      return total;
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

// Pairs init with destroy on every return path; a copy would destroy the same actions twice, so
// copying is deleted.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

Stopwatch::Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(children_cpu_seconds()) {}

Cost Stopwatch::elapsed() const {
  const auto wall = std::chrono::steady_clock::now() - wall_;
  return {std::chrono::duration<double>(wall).count(), children_cpu_seconds() - cpu_};
}

// The first argument names the run, such as "hook-check"; a command without arguments goes by its
// program's file name.
std::string run_name(const harness::Command& command) {
  return command.args.empty() ? command.program.filename().string() : command.args.front();
}

// Returns the first problem found, or an empty string for a good run. A failed run comes first,
// then the exit code, stderr, stdout and finally the caller's own check, which can thus rely on
// the earlier ones having passed.
std::string problem(const harness::RunOutcome& outcome, const Expect& expect, std::string_view name,
                    std::chrono::milliseconds bound) {
  const std::string who(name);
  // With ignores_input, a child that closed its input early is no failure by itself; its partial
  // output still goes through the checks below.
  if (!outcome.ok() && !(expect.ignores_input && harness::input_closed_by_child(outcome.error()))) {
    const harness::RunError& error = outcome.error();
    switch (error.stage) {
      case harness::RunStage::Spawn:
        return who + " could not be started: " + error.description;
      case harness::RunStage::Write:
        return who + " did not take its input: " + error.description;
      case harness::RunStage::Wait:
        return "waiting for " + who + " failed: " + error.description;
      case harness::RunStage::TimedOut:
        return who + " did not finish within " + harness::format_seconds(bound) +
               " s and was killed";
    }
  }
  const harness::ProcessOutput& output = outcome.ok() ? outcome.output() : outcome.error().partial;
  if (output.exit_code != expect.exit_code) {
    return who + " exited " + std::to_string(output.exit_code) + " (expected " +
           std::to_string(expect.exit_code) + "), stderr " +
           harness::quote_output(output.err.bytes, 200);
  }
  if (expect.quiet && output.err.total != 0) {
    return who + " wrote to stderr where nothing is wrong: " +
           harness::quote_output(output.err.bytes, 200);
  }
  if (expect.out == Expect::Out::Empty && output.out.total != 0) {
    return who + " printed " + harness::quote_output(output.out.bytes, 200) +
           " where it should print nothing";
  }
  if (expect.out == Expect::Out::Blank && !output.out.blank) {
    return who + " printed " + harness::quote_output(output.out.bytes, 200) +
           " where it should print only blanks";
  }
  if (expect.check) return expect.check(output);
  return {};
}

Sample tool_run(const harness::Command& command, std::string_view input, const Expect& expect,
                std::chrono::milliseconds bound) {
  const Stopwatch watch;
  const harness::RunOutcome outcome = harness::run_process(command, input, bound);
  // The elapsed time is taken before the outcome is checked, so the checks are not part of the
  // cost.
  Sample sample{watch.elapsed(), {}};
  sample.failure = problem(outcome, expect, run_name(command), bound);
  return sample;
}

Sample bare_spawn(const std::filesystem::path& program, std::string_view input) {
  const Stopwatch watch;
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    return {{}, system_error("pipe2", errno)};
  }
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  if (const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv, environ)) {
    return {{}, system_error("posix_spawn", rc)};
  }
  // The parent must drop its copies of the child's ends: while it held a write end of stdout or
  // stderr, drain would never reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // The input is small enough for the pipe's buffer, so it goes in before the outputs are read.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A child may exit without reading its input, so a failed write ends the loop without failing
    // the run.
    if (n < 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Gives the child end of input before its outputs are drained; a child reading stdin to the end
  // would otherwise wait for the parent while the parent waits for it.
  in.write.reset();
  const long out_bytes = drain(out.read);
  const long err_bytes = drain(err.read);
  int status = 0;
  // Reaping must come before elapsed() below, since only then does the child's CPU time show in
  // RUSAGE_CHILDREN.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {{}, system_error("waitpid", errno)};
  }
  Sample sample{watch.elapsed(), {}};
  // A drain that failed returned -1, which also counts as not silent.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out_bytes != 0 || err_bytes != 0) {
    sample.failure = program.filename().string() + " did not exit 0 in silence";
  }
  return sample;
}

// Adds to totals without clearing them, so callers can pass one round at a time and keep
// accumulating. The first failure stops it and is returned; if b fails, a's cost is already in
// totals though the round is not counted.
std::string interleave(int rounds, const std::function<Sample()>& a,
                       const std::function<Sample()>& b, Pair& totals) {
  for (int i = 0; i < rounds; ++i) {
    // Pointers are paired so that each cost lands in the caller's totals; a runs before b in every
    // round.
    for (auto [run, total] : {std::pair{&a, &totals.a}, std::pair{&b, &totals.b}}) {
      const Sample sample = (*run)();
      if (!sample.ok()) return sample.failure;
      *total += sample.cost;
    }
    ++totals.rounds;
  }
  return {};
}

}  // namespace bench
