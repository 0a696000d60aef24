// Interrupts on POSIX, and SIGPIPE ignored from the start.  The handler writes the signal's number
// into a pipe, which is all an async-signal-safe handler may do here; the watcher thread reads it
// and takes everything down. The pipe's write end is the one value the handler needs, so it is a
// process-wide atomic, set before the handlers are installed and cleared after they are restored.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "harness/detail/interrupted.hpp"
#include "harness/detail/live.hpp"
#include "harness/interrupt.hpp"
#include "harness/posix/descriptors.hpp"
#include "harness/posix/fd.hpp"
#include "harness/posix/leftovers.hpp"

namespace harness {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr unsigned char kStop = 0;  // not a signal number: tells the watcher to end

std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");

extern "C" void record_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  const ssize_t written = ::write(wake_fd.load(), &byte, 1);
  (void)written;  // a full pipe already holds a signal for the watcher
  errno = saved;
}

// A reader that leaves (`hook_chain | head`) makes the next write fail with EPIPE, which the
// runner reports and stops on, sandboxes removed, rather than the suite's death by SIGPIPE then
// and there.  For the process's life, as a run spawns its tools with SIGPIPE at the default
// anyway, and only where no handler of someone else's is installed.
void ignore_broken_pipes() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != SIG_DFL) {
    return;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

[[noreturn]] void take_down(int sig) {
  const live::Snapshot alive = live::freeze();
  kill_runs(alive.runs, alive.reaping);
  const std::string_view name = signal_name(sig);
  remove_sandboxes_and_report(alive, name.empty() ? "a signal" : name);

  // End as the signal would have ended the suite, so that whoever started it sees that.  But
  // without the core that SIGQUIT's default action writes: everything it would show of the suite
  // has just been taken down.
  if (sig == SIGQUIT) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

struct InterruptWatcher::State {
  Fd read;
  Fd write;
  std::thread watcher;
  struct sigaction previous[std::size(kSignals)] = {};
  bool installed[std::size(kSignals)] = {};
};

InterruptWatcher::InterruptWatcher() {
  ignore_broken_pipes();
  int fds[2];
  if (make_cloexec_pipe(fds)) return;
  auto state = std::make_unique<State>();
  state->read = Fd(fds[0]);
  state->write = Fd(fds[1]);
  // The handler must never block on a full pipe.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!wake_fd.compare_exchange_strong(expected, fds[1])) return;  // another watcher is active

  try {
    state->watcher = std::thread([fd = fds[0]] {
      for (;;) {
        unsigned char byte = kStop;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStop) return;
        take_down(byte);
      }
    });
  } catch (const std::system_error& e) {
    // A process limit: the suite still runs, only an interrupt ends it as a signal always does.
    wake_fd = -1;
    warn_no_watcher(e.code().message());  // what() differs from one C++ library to another
    return;
  }
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = record_signal;
    handler.sa_flags = SA_RESTART;
    sigfillset(&handler.sa_mask);
    state->installed[i] = ::sigaction(kSignals[i], &handler, &state->previous[i]) == 0;
  }
  state_ = std::move(state);
}

InterruptWatcher::~InterruptWatcher() {
  if (!state_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (state_->installed[i]) ::sigaction(kSignals[i], &state_->previous[i], nullptr);
  }
  const unsigned char stop = kStop;
  while (::write(state_->write.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  state_->watcher.join();
  wake_fd = -1;
}

}  // namespace harness
