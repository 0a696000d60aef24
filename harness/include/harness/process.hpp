// Child processes: start a program by absolute path with piped standard streams, feed it its whole
// input, collect both outputs and its exit code.  One interface; posix/process.cpp and
// win32/process.cpp implement it.
//
// What a run guarantees, on every platform:
//  - the program is started with `args` (program path not included; it is argv[0]), the inherited
//    environment with `env` set on top (replacing same-named variables), the caller's working
//    directory, and stdin/stdout/stderr connected to pipes owned by this run;
//  - the caller's own environment is never modified, so runs on many threads at once are safe;
//  - the child gets its three standard streams and no other descriptor or handle: every pipe end
//    and file the harness opens is non-inheritable (close-on-exec), and on POSIX the child closes
//    every descriptor above 2 before it starts the program, so a child started by one thread
//    never holds another run's pipe or file open, nor anything the caller itself inherited;
//  - the whole input is written (partial and interrupted writes repeated) and stdin closed, while
//    stdout and stderr are drained together, so that neither a child that answers as it reads nor
//    one that fills a pipe first can stall the run; then the child is reaped;
//  - both outputs are drained to their end, but of each only the first kKeptStreamBytes (or the
//    caller's RunBounds::kept_bytes) are kept:
//    a child that floods a stream costs bounded memory, while `total` and `blank` still describe
//    the whole stream (blankness is judged as the bytes arrive);
//  - whatever the child started and left running when it ended (its process group; on Linux also
//    a helper that left the group, found because the suite reaps orphaned descendants; on Windows
//    its job) is killed, reaped and named in `leftovers`;
//  - on POSIX the child starts in a session of its own, without a controlling terminal (a host's
//    hook runner has none), so that it can neither write to nor read from the user's terminal
//    behind the suite's back; on Windows it gets a console of its own that has no window, never
//    the suite's console;
//  - on POSIX the child starts with SIGPIPE at its default disposition and an empty signal mask,
//    while a child that closes its stdin early never kills the calling process with SIGPIPE;
//  - a run whose child has not ended within `timeout` (zero: no bound) kills the child and what it
//    left, reaps it and reports TimedOut; no child outlives the run.  A run waits for both outputs
//    to close, as a host waits for a hook's output: one whose child ended in time while something
//    it left held an output open is stopped at the bound too, and reports the child's exit code
//    and which stream was held (StreamCapture::held), and by which process where the system
//    shows it (LeftoverProcess::held_stdout, held_stderr);
//  - a run given a kill delay (RunBounds::kill_after) whose child has not ended by then kills it
//    and what it left (SIGKILL; TerminateProcess) at that moment, to well under a millisecond,
//    then drains what it wrote until then and reaps it: the outcome says `killed`;
//  - a run is registered as live (live.hpp) from its start until its child is reaped, so that an
//    interrupt of the suite kills it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// How much of each output stream a run keeps: far more than any hook means to print, and little
// enough that many runs of a flooding tool at once stay well within memory.
inline constexpr std::size_t kKeptStreamBytes = std::size_t{16} * 1024 * 1024;

struct Command {
  std::filesystem::path program;                         // absolute path; no PATH search
  std::vector<std::string> args;                         // after argv[0]
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::vector<std::string> unset{};  // removed from the inherited environment, before `env` is set
};

// One output stream of a run.
struct StreamCapture {
  std::string bytes;        // raw bytes, exactly as written: the start of the stream that was kept
  std::uint64_t total = 0;  // every byte the child wrote to the stream, kept or not
  bool blank = true;        // whether all `total` bytes were White_Space (text.hpp); empty is blank
  // The child had ended within the bound, yet the stream was still open when the bound came:
  // something it left running held it (a run stopped at its bound only).
  bool held = false;
  std::uint64_t dropped() const { return total - bytes.size(); }
};

// A process that the child left running when it ended; the run killed it.
struct LeftoverProcess {
  std::int64_t pid = 0;
  std::string name;  // the program's name as the system reports it, where it can be read
  // It held the run's stdout or stderr open when the run's bound came (StreamCapture::held), as
  // far as the system shows (Linux: /proc; elsewhere these stay false).
  bool held_stdout = false;
  bool held_stderr = false;
};

struct ProcessOutput {
  // The process's own exit code; -1 when it ended without one (a signal), or, in a run stopped at
  // its bound, when the child itself had not ended by then.
  int exit_code = -1;
  int signal = 0;     // POSIX: the signal that ended the process; 0 when it exited
  StreamCapture out;  // standard output
  StreamCapture err;  // standard error
  std::vector<LeftoverProcess> leftovers;
  // The run killed the child at its kill delay (RunBounds::kill_after), before it had ended.
  bool killed = false;
};

// Where a run stopped when it could not complete.
enum class RunStage {
  Spawn,     // the program could not be started
  Write,     // writing the input failed (e.g. the child closed stdin or ended)
  Wait,      // reading the outputs or waiting for the child failed
  TimedOut,  // the child did not end within the bound; it was killed and reaped
};

struct RunError {
  RunStage stage;
  std::string description;  // the system's description of the error ("No such file or directory")
  int system_code = 0;      // errno on POSIX, GetLastError() on Windows; 0 where there is none
  ProcessOutput partial{};  // what the child wrote and left before the run stopped (all but Spawn)
};

// The system's description of error `code` (errno on POSIX, GetLastError() on Windows), as a
// RunError's `description` gives it: UTF-8, without the line break Windows ends it with.
std::string system_error_description(int code);

// The usual name of POSIX signal `number` ("SIGSEGV"); empty for one it does not know, and on
// Windows, which has no signals.
std::string_view signal_name(int number);

// Whether `error` is a failed write of the input because the child had closed its end of stdin
// (or ended) before taking all of it: EPIPE on POSIX, ERROR_NO_DATA or ERROR_BROKEN_PIPE on
// Windows.  The run itself went on: `partial` holds the outputs and the exit code.
bool input_closed_by_child(const RunError& error);

class RunOutcome {
 public:
  RunOutcome(ProcessOutput out) : ok_(true), out_(std::move(out)) {}  // NOLINT
  RunOutcome(RunError err) : ok_(false), err_(std::move(err)) {}      // NOLINT
  bool ok() const { return ok_; }
  const ProcessOutput& output() const { return out_; }
  ProcessOutput& output() { return out_; }
  const RunError& error() const { return err_; }

 private:
  bool ok_;
  ProcessOutput out_;
  RunError err_{RunStage::Spawn, {}};
};

// Takes the suite's own descriptors out of its tools' reach where the system allows it: on Linux
// the process becomes not dumpable, so that /proc/PID/fd, /proc/PID/mem and ptrace refuse every
// unprivileged process of its user, a tool among them (a tool's own dumpability comes back at its
// exec).  It gives up core dumps and a debugger's attach by that user as well.  Elsewhere, and in
// a sanitizer build (whose leak checker traces the process), it does nothing.
// Returns whether it did.
bool hide_from_tools();

// Runs `cmd` to completion as described above.  `timeout` of zero waits without a bound.
RunOutcome run_process(const Command& cmd, std::string_view input,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

// What bounds one run besides its input.
struct RunBounds {
  std::chrono::milliseconds timeout{0};       // as run_process's; zero: no bound
  std::size_t kept_bytes = kKeptStreamBytes;  // kept of each output stream
  // Kill the child this long after its start if it has not ended by then, as a host kills a hook
  // at its timeout; unset: never.
  std::optional<std::chrono::nanoseconds> kill_after = std::nullopt;
};

// Runs `cmd` as described above, within `bounds`.
RunOutcome run_process(const Command& cmd, std::string_view input, const RunBounds& bounds);

}  // namespace harness
