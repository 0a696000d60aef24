// run_process on POSIX: posix_spawn with three close-on-exec pipes and every other descriptor
// closed in the child, one poll() loop that feeds the input and drains both outputs into bounded
// sinks, and a session (so a process group) per child, without a controlling terminal, so that what
// the tool leaves behind can be found, reported and taken down with it.  On Linux a bounded wait
// for the child's end blocks in poll() on a pidfd; elsewhere it polls waitid.
#include "harness/process.hpp"
#include "harness/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "harness/detail/deadline.hpp"
#include "harness/detail/live.hpp"
#include "harness/detail/stream_sink.hpp"
#include "harness/posix/descriptors.hpp"
#include "harness/posix/fd.hpp"
#include "harness/posix/leftovers.hpp"
#include "harness/result.hpp"
#include "harness/system.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_PRCTL
#include <sys/prctl.h>
#endif
#if HOOK_CHAIN_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

extern char** environ;

namespace harness {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string describe(int err) {
  return Error::from_errno(err).description;
}

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a descriptor that landed on 0, 1 or 2 (the caller runs with a standard stream closed)
// above them, so that the child's dup2 onto 0/1/2 can never overwrite another of its pipe ends.
std::optional<int> lift_above_stdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return std::nullopt;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return errno;
  fd = Fd(lifted);
  return std::nullopt;
}

// A pipe whose two ends are close-on-exec and above the standard descriptors.
std::optional<int> make_pipe(Pipe& p) {
  int fds[2];
  if (auto err = make_cloexec_pipe(fds)) return err;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  if (auto err = lift_above_stdio(p.read)) return err;
  if (auto err = lift_above_stdio(p.write)) return err;
  return std::nullopt;
}

// For our ends of a fresh pipe, whose only status flag is its access mode, which F_SETFL keeps.
std::optional<int> set_nonblocking(const Fd& fd) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) < 0) return errno;
  return std::nullopt;
}

// A child that leaves stdin unread makes our write fail with EPIPE; that must be an error code,
// not the death of the test process.  Done once, process-wide, and only if nobody installed a
// handler of their own.  This is why every child gets SIGPIPE reset to its default explicitly.
void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Poll's timeout for the time left before the deadline, rounded up so that we never wake early
// and spin; -1 without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Poll's timeout for a kill at `at`, which must not come late: the time left rounded down, and
// zero (a look, not a sleep) for the last millisecond, so that the kill comes within a few
// microseconds of its moment.
int fine_poll_timeout(Clock::time_point at) {
  const auto left = at - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// The inode of the pipe `fd` is an end of, by which a process holding its other end is known; 0
// for a closed end.
std::uint64_t pipe_inode(const Fd& fd) {
  struct stat st {};
  if (!fd.open() || ::fstat(fd.get(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

// A descriptor that becomes readable when the unreaped child `pid` ends (close-on-exec, as every
// pidfd is); none where the system has no pidfd (Linux before 5.3, other systems) or cannot give
// one now.  While the child is unreaped its pid is its own, so the pidfd refers to it alone.
Fd open_pidfd([[maybe_unused]] pid_t pid) {
#if HOOK_CHAIN_HAVE_PIDFD_OPEN
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  return Fd();
}

// A started child, leader of its own process group, until it is reaped; registered as a live
// run for exactly that long.  Whatever path leaves run_process, the destructor kills the group
// and reaps the child, so nothing is left behind.
class Child {
 public:
  Child(pid_t pid, live::Process process) : pid_(pid), run_(std::move(process)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      (void)wait_exited();
      reap();
    }
  }

  pid_t pid() const { return pid_; }

  // Someone else reaped the child (a waitpid(-1) elsewhere in the process): its pid and group id
  // may already belong to another process, so it must never be signalled again.
  void lost() {
    run_.end();
    pid_ = -1;
  }

  // Safe only while the child is unreaped: until then its pid, and so its group id, cannot be
  // handed to another process.  The child itself is signalled too, in case it left the group.
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Blocks until the child has ended, without reaping it.  nullopt once it has; else the errno.
  std::optional<int> wait_exited() const {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0)
        return std::nullopt;
      if (errno != EINTR) return errno;
    }
  }

  // Whether the child has ended (not yet reaped); a failed wait counts as ended.
  bool has_exited() const {
    int err = 0;
    return ended_now(err);
  }

  // Like wait_exited, but gives up at the deadline.  Returns whether the child has ended; the
  // errno of a failed wait goes to `err`.  A child that closed its outputs is usually a moment
  // away from its end, so this must not sleep past it: with a pidfd it blocks until the child
  // ends or the deadline comes, and only without one does it poll.
  bool wait_exited_until(Clock::time_point deadline, int& err) const {
    // Most often the child ended as it closed them, and one look says so.
    if (ended_now(err)) return true;
    if (const Fd exited = open_pidfd(pid_); exited.open()) {
      for (;;) {
        pollfd fd{exited.get(), POLLIN, 0};
        const int wait_ms = poll_timeout(deadline);
        const int ready = ::poll(&fd, 1, wait_ms);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
          err = errno;
          return true;
        }
        if (ready == 0 && wait_ms == 0) return false;
      }
    }
    auto pause = std::chrono::milliseconds{1};
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds{20});
      if (ended_now(err)) return true;
    }
  }

  // Reaps the child, which has ended; returns its exit code (-1 for a signal) and the signal
  // that ended it, or the errno of a failed wait.
  struct Reaped {
    int exit_code = -1;
    int signal = 0;
    int err = 0;
  };
  Reaped reap() {
    run_.reaping();  // before the pid can be handed on
    Reaped r;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    run_.end();
    pid_ = -1;
    if (got < 0) {
      r.err = errno;
    } else if (WIFEXITED(status)) {
      r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
    }
    return r;
  }

 private:
  // One look: whether the child has ended, not reaping it.  A failed wait counts as ended, with
  // its errno in `err`.
  bool ended_now(int& err) const {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0) {
        return info.si_pid != 0;
      }
      if (errno != EINTR) {
        err = errno;
        return true;
      }
    }
  }

  pid_t pid_;
  live::Run run_;
};

// argv or envp for posix_spawn: the null-terminated pointer array, to strings it owns or to
// strings that outlive it (the inherited environment's, used as they are).
class CStringArray {
 public:
  void add(std::string s) {
    owned_.push_back(std::move(s));
    pointers_.push_back(owned_.back().data());
  }
  void add_borrowed(char* s) { pointers_.push_back(s); }
  char* const* get() {
    if (pointers_.empty() || pointers_.back() != nullptr) pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::deque<std::string> owned_;  // a deque never moves what it holds, so pointers stay good
  std::vector<char*> pointers_;
};

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The inherited environment with the overlay set on top.  Reads `environ` only, and points at
// its entries rather than copying them: nothing here changes the caller's environment, so any
// number of threads can build one at once.  `set` gets the overlay's own entries, by which the
// run's leftovers are recognised.
std::optional<int> build_environment(const Command& cmd, CStringArray& envp,
                                     std::vector<std::string>& set) {
  for (const auto& [name, value] : cmd.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return EINVAL;
  }
  for (const auto& name : cmd.unset) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) return EINVAL;
  }
  auto overlaid = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(cmd.env.begin(), cmd.env.end(),
                       [&](const auto& kv) { return kv.first == name; }) ||
           std::any_of(cmd.unset.begin(), cmd.unset.end(),
                       [&](const auto& unset) { return unset == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overlaid(*e)) envp.add_borrowed(*e);
  }
  // A name given twice takes its last value, as if each were set in turn.
  for (std::size_t i = 0; i < cmd.env.size(); ++i) {
    const std::string& name = cmd.env[i].first;
    const std::string& value = cmd.env[i].second;
    bool later = std::any_of(cmd.env.begin() + static_cast<std::ptrdiff_t>(i) + 1, cmd.env.end(),
                             [&](const auto& kv) { return kv.first == name; });
    if (!later) {
      set.push_back(name + "=" + value);
      envp.add(set.back());
    }
  }
  return std::nullopt;
}

std::optional<int> build_arguments(const Command& cmd, CStringArray& argv) {
  const std::string& program = cmd.program.native();
  if (program.empty()) return ENOENT;
  if (has_nul(program)) return EINVAL;
  argv.add(program);
  for (const auto& a : cmd.args) {
    if (has_nul(a)) return EINVAL;
    argv.add(a);
  }
  return std::nullopt;
}

RunError failed(RunStage stage, int err, ProcessOutput partial = {}) {
  return RunError{stage, describe(err), err, std::move(partial)};
}

RunError spawn_error(int err) {
  return failed(RunStage::Spawn, err);
}

// What the child is started with besides its program and arguments: its three pipe ends as fds
// 0, 1 and 2 and no other descriptor, a session (and so a process group) of its own, SIGPIPE at its
// default and an empty signal mask.  dup2 clears close-on-exec on the copies, so the child keeps 0,
// 1 and 2.  Every other descriptor is closed in the child: ours are close-on-exec anyway, but a
// descriptor this process inherited, or one that a library or another thread opened without the
// flag, would otherwise reach the tool.  Where posix_spawn cannot close them, they are marked
// close-on-exec just before the start instead (mark_descriptors_close_on_exec).
std::optional<int> prepare_spawn(SpawnActions& actions, SpawnAttr& attr, const Pipe& in,
                                 const Pipe& out, const Pipe& err) {
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
#if HOOK_CHAIN_HAVE_SPAWN_CLOSEFROM
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  if (rc != 0) return rc;

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // A session of its own makes the child the leader of a process group of its own too, and
  // leaves it without a controlling terminal.  Where the system cannot start a session, a group
  // of its own still lets what it leaves be found and killed.
#ifdef POSIX_SPAWN_SETSID
  rc = ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
#else
  rc = ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
#endif
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  if (rc != 0) return rc;
  return std::nullopt;
}

// One run's child through the three stages of its life, as ninja's Subprocess has them: start
// (the pipes, the spawn, the registration), pump (feed the input and drain both outputs as the
// pipes are ready, until the outputs close or the bound comes) and finish (wait for the child's
// end, take down what it left, reap it and say how the run went).  Any stage that fails returns
// its RunError; whatever path leaves, the Child's destructor takes the child down.
class Subprocess {
 public:
  Subprocess(std::optional<Clock::time_point> deadline, const RunBounds& bounds)
      : deadline_(deadline), bounds_(bounds) {}

  std::optional<RunError> start(const Command& cmd);
  std::optional<RunError> pump(std::string_view input);
  RunOutcome finish();

 private:
  struct Source {
    Fd* fd;
    StreamSink sink;
  };

  void feed();
  std::optional<RunError> drain(Source& source);
  RunError stopped(RunStage stage, int err);
  int wait_ms();
  void kill_if_due();

  const std::optional<Clock::time_point> deadline_;
  const RunBounds& bounds_;
  std::optional<Clock::time_point> kill_at_;  // set once the child has started
  Pipe in_, out_, err_;
  std::vector<std::string> overlay_;  // the run's own environment entries, which mark its helpers
  std::optional<Child> child_;
  ProcessOutput result_;
  std::string_view input_;
  std::size_t written_ = 0;
  int write_error_ = 0;
  bool timed_out_ = false;
  // Read into, never read from beyond what read() filled: no need to clear it first.
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
};

std::optional<RunError> Subprocess::start(const Command& cmd) {
  CStringArray argv;
  CStringArray envp;
  if (auto err = build_arguments(cmd, argv)) return spawn_error(*err);
  if (auto err = build_environment(cmd, envp, overlay_)) return spawn_error(*err);

  for (Pipe* p : {&in_, &out_, &err_}) {
    if (auto e = make_pipe(*p)) return spawn_error(*e);
  }
  // Only our end of stdin needs to be non-blocking, so that a write never waits for a child
  // that has stopped reading.  The outputs are read only when poll says they are readable, and
  // with no other reader a read then returns at once.
  if (auto e = set_nonblocking(in_.write)) return spawn_error(*e);

  SpawnActions actions;
  SpawnAttr attr;
  if (auto e = prepare_spawn(actions, attr, in_, out_, err_)) return spawn_error(*e);

  pid_t pid = -1;
  char* const* args = argv.get();
  // Started and registered as one step, as far as an interrupt can tell.
  auto starting = live::starting();
  if (!spawn_closes_descriptors()) mark_descriptors_close_on_exec();
  const int rc = ::posix_spawn(&pid, args[0], actions.get(), attr.get(), args, envp.get());
  if (rc != 0) return spawn_error(rc);
  child_.emplace(pid, live::Process{pid, nullptr, overlay_});
  starting.unlock();
  if (bounds_.kill_after) {
    kill_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(*bounds_.kill_after);
  }

  // Our copies of the child's ends must go, or we would never see end-of-file on its outputs.
  in_.read.reset();
  out_.write.reset();
  err_.write.reset();
  return std::nullopt;
}

// Writes what the pipe takes now; closes stdin once all is written or the write failed.
void Subprocess::feed() {
  while (written_ < input_.size()) {
    ssize_t n = ::write(in_.write.get(), input_.data() + written_, input_.size() - written_);
    if (n >= 0) {
      written_ += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      write_error_ = errno;
      break;
    }
  }
  if (write_error_ != 0 || written_ == input_.size()) in_.write.reset();
}

// Reads what one readable output holds now; at its end, closes our end.
std::optional<RunError> Subprocess::drain(Source& source) {
  ssize_t n;
  do {
    n = ::read(source.fd->get(), chunk_.get(), kChunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    source.sink.add(std::string_view(chunk_.get(), static_cast<std::size_t>(n)));
  } else if (n == 0) {
    source.fd->reset();
    // A child that ends closes its streams one after the other, and waking us on the first may
    // have put us on its processor ahead of it: let it close the other before we poll again, or
    // we sleep and are woken once more for nothing.
    if (out_.read.open() != err_.read.open()) ::sched_yield();
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    return stopped(RunStage::Wait, errno);
  }
  return std::nullopt;
}

// How long poll may sleep: to the bound, or to the kill when that comes first.
int Subprocess::wait_ms() {
  const int bound = poll_timeout(deadline_);
  if (!kill_at_ || result_.killed) return bound;
  const int kill = fine_poll_timeout(*kill_at_);
  return bound < 0 ? kill : std::min(bound, kill);
}

// Kills the child and its group once its kill delay has come; what it wrote until then is still
// drained, and its end reaped, as for any child.
void Subprocess::kill_if_due() {
  if (!kill_at_ || result_.killed || Clock::now() < *kill_at_) return;
  if (child_->has_exited()) return;
  child_->kill_group();
  result_.killed = true;
}

// Whatever stops the run before its end, what was read so far goes back with the error, and so
// do the processes the child left behind (found before the group is killed, while they run).
RunError Subprocess::stopped(RunStage stage, int err) {
  if (stage != RunStage::Wait || err != ECHILD) {
    result_.leftovers = end_leftovers(child_->pid(), overlay_);
  } else {
    child_->lost();
  }
  return failed(stage, err, std::move(result_));
}

// The input is fed while the outputs are drained: a child that answers as it reads (an echo)
// would otherwise fill its output pipe and stop reading while we still wait to write.
std::optional<RunError> Subprocess::pump(std::string_view input) {
  input_ = input;
  // An empty pipe takes a hook's document whole: most runs need no poll to write.
  feed();
  Source sources[] = {{&out_.read, StreamSink(result_.out, bounds_.kept_bytes)},
                      {&err_.read, StreamSink(result_.err, bounds_.kept_bytes)}};
  while (in_.write.open() || out_.read.open() || err_.read.open()) {
    kill_if_due();
    if (deadline_ && poll_timeout(deadline_) == 0) {
      timed_out_ = true;
      return std::nullopt;
    }
    if (result_.killed && in_.write.open()) in_.write.reset();  // nobody left to read it
    const int wait = wait_ms();
    pollfd fds[3] = {{in_.write.get(), POLLOUT, 0},
                     {out_.read.get(), POLLIN, 0},
                     {err_.read.get(), POLLIN, 0}};  // poll skips negative descriptors
    int ready = ::poll(fds, 3, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stopped(RunStage::Wait, errno);
    }
    if (ready == 0) continue;

    if (fds[0].revents != 0) feed();
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i + 1].revents == 0) continue;
      if (fds[i + 1].revents & POLLNVAL) return stopped(RunStage::Wait, EBADF);
      if (auto e = drain(sources[i])) return e;
    }
  }
  return std::nullopt;
}

RunOutcome Subprocess::finish() {
  Child& child = *child_;
  // Both outputs are closed; the child may still be running (it closed them itself, or handed
  // them on).  A bounded run keeps to its deadline here too.
  if (!timed_out_) {
    int wait_err = 0;
    // Outputs closed before the kill's moment: the child may still be at work (removing what it
    // showed, say), and is killed at its moment all the same.
    if (kill_at_ && !result_.killed && (!deadline_ || *kill_at_ < *deadline_) &&
        !child.wait_exited_until(*kill_at_, wait_err)) {
      kill_if_due();
    }
    if (wait_err == 0 && deadline_) {
      timed_out_ = !child.wait_exited_until(*deadline_, wait_err);
    } else if (wait_err == 0) {
      if (auto e = child.wait_exited()) wait_err = *e;
    }
    if (wait_err != 0) return stopped(RunStage::Wait, wait_err);
  }

  // The child has ended (or is past its bound) and is not yet reaped: its group id is still
  // ours to signal.  Whatever it started goes with it, and is named if the child itself had
  // ended: a child stopped at its bound left nothing, it was still at work.
  const bool ended = !timed_out_ || child.has_exited();
  // A child that ended in time while its outputs stayed open left something that holds them.
  HeldPipes held;
  if (timed_out_ && ended) {
    result_.out.held = out_.read.open();
    result_.err.held = err_.read.open();
    held = HeldPipes{.out = pipe_inode(out_.read), .err = pipe_inode(err_.read)};
  }
  std::vector<LeftoverProcess> left = end_leftovers(child.pid(), overlay_, held);
  if (ended) result_.leftovers = std::move(left);
  // That took the group down; a child stopped at its bound may have left it, and goes too.  It
  // stays registered until it has ended: a search for another run's leftovers that found it
  // alive and unregistered would take it for an orphan and reap it.
  if (!ended) {
    child.kill_group();
    (void)child.wait_exited();
  }
  Child::Reaped reaped = child.reap();
  if (timed_out_) {
    if (ended) {
      result_.exit_code = reaped.exit_code;
      result_.signal = reaped.signal;
    }
    return RunError{RunStage::TimedOut, "", 0, std::move(result_)};
  }
  if (reaped.err != 0) return failed(RunStage::Wait, reaped.err, std::move(result_));
  result_.exit_code = reaped.exit_code;
  result_.signal = reaped.signal;
  // A killed child's input stopped with it: not a failure of the run.
  if (write_error_ != 0 && !result_.killed)
    return failed(RunStage::Write, write_error_, std::move(result_));
  return std::move(result_);
}

}  // namespace

std::string system_error_description(int code) {
  return describe(code);
}

bool input_closed_by_child(const RunError& error) {
  return error.stage == RunStage::Write && error.system_code == EPIPE;
}

RunOutcome run_process(const Command& cmd, std::string_view input,
                       std::chrono::milliseconds timeout) {
  return run_process(cmd, input, RunBounds{.timeout = timeout});
}

RunOutcome run_process(const Command& cmd, std::string_view input, const RunBounds& bounds) {
  ignore_sigpipe_once();
  become_subreaper();
  // Before the bound starts: a copy for a rerun is no part of the tool's time.
  detail::before_tool_run(cmd, input);
  Subprocess subprocess(deadline_for(bounds.timeout), bounds);
  if (auto e = subprocess.start(cmd)) return std::move(*e);
  if (auto e = subprocess.pump(input)) return std::move(*e);
  return subprocess.finish();
}

bool hide_from_tools() {
#if HOOK_CHAIN_HAVE_PRCTL && !defined(HOOK_CHAIN_SANITIZER_BUILD)
  return ::prctl(PR_SET_DUMPABLE, 0) == 0;
#else
  return false;
#endif
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace harness
