// Threads on POSIX: the cores this process may run on, and the threads of a parallel pass, each
// on a stack of its own with a guard below it.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kiv/sys.hpp"
#include "system_facilities.hpp"

namespace kiv::sys {

std::size_t usable_cores() {
#if HOOK_CHAIN_HAVE_SCHED_GETAFFINITY
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
  }
#endif
  // The cores online, which a process confined to fewer over-counts: one thread too many a core
  // costs a thread's start, nothing else.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Every thread's stack is a slice of one mapping, made once for the threads of every pass that
// shares the ThreadStacks, with an inaccessible guard below each slice, so that a thread that
// overflows its stack faults at once instead of writing into its neighbour's.  A mapping of its own
// for each thread would be made, guarded, given back at the thread's end and unmapped one by one,
// and each of those steps but the first stops every core that runs another of the process's
// threads to flush its TLB; here the guards are set before any thread starts, while the calling
// thread is the only one, and a later pass runs on the pages the first faulted in.
struct ThreadStacks::State {
  // Ample for a stat or a read of a perch and its JSON scan, which keeps its state on the heap; a
  // sanitizer's runtime keeps more of its own on each thread's stack, and refuses a thread less.
#ifdef HOOK_CHAIN_SANITIZER_BUILD
  static constexpr std::size_t kStackBytes = 2 * 1024 * 1024;
#else
  static constexpr std::size_t kStackBytes = 256 * 1024;
#endif
  // A guard and each slice start on a page, where pages are as large as 16 KiB (Apple's arm64).
  static constexpr std::size_t kGuardBytes = 16 * 1024;
  static constexpr std::size_t kSliceBytes = kGuardBytes + kStackBytes;

  char* base = nullptr;
  std::size_t count = 0;  // slices mapped

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    unmap();
  }

  void unmap() {
    if (base != nullptr) ::munmap(base, count * kSliceBytes);
    base = nullptr;
    count = 0;
  }
  // At least `wanted` slices, each with its guard at its low end (stacks grow down), mapped
  // afresh only when fewer are; false, with nothing mapped, when the system refuses.
  bool reserve(std::size_t wanted) {
    if (wanted <= count) return true;
    unmap();
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_STACK
    flags |= MAP_STACK;
#endif
    void* mapped = ::mmap(nullptr, wanted * kSliceBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapped == MAP_FAILED) return false;
    base = static_cast<char*>(mapped);
    count = wanted;
    for (std::size_t slice = 0; slice < count; ++slice) {
      if (::mprotect(base + slice * kSliceBytes, kGuardBytes, PROT_NONE) != 0) {
        unmap();
        return false;
      }
    }
    return true;
  }
  // The usable stack of slice `slice`, above its guard.
  char* stack(std::size_t slice) const {
    return base + slice * kSliceBytes + kGuardBytes;
  }
};

ThreadStacks::ThreadStacks() : state_(new State) {}
ThreadStacks::~ThreadStacks() = default;

struct Threads::State {
  struct Thread {
    State* owner = nullptr;
    std::size_t k = 0;
    pthread_t id{};
    bool running = false;
  };

  static void* run(void* arg) {
    const Thread& thread = *static_cast<Thread*>(arg);
    thread.owner->job(thread.k);
    return nullptr;
  }

  // Starts `thread` on slice `slice`; false when any step of it fails.
  bool launch(Thread& thread, std::size_t slice) {
    if (!mapped) return false;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool ready =
        ::pthread_attr_setstack(&attr, stacks.stack(slice), ThreadStacks::State::kStackBytes) == 0;
    thread.running = ready && ::pthread_create(&thread.id, &attr, run, &thread) == 0;
    ::pthread_attr_destroy(&attr);
    return thread.running;
  }

  const std::function<void(std::size_t)>& job;
  std::vector<Thread> threads;
  ThreadStacks::State& stacks;
  bool mapped = false;
};

Threads::Threads(std::size_t most, ThreadStacks& stacks,
                 const std::function<void(std::size_t)>& job)
    : state_(new State{job, std::vector<State::Thread>(most), *stacks.state_, false}) {
  if (most > 1) state_->mapped = state_->stacks.reserve(most - 1);
}

Threads::~Threads() {
  for (State::Thread& thread : state_->threads) {
    if (thread.running) ::pthread_join(thread.id, nullptr);
  }
}

bool Threads::start(std::size_t k) {
  State::Thread& thread = state_->threads[k];
  thread.owner = state_.get();
  thread.k = k;
  return state_->launch(thread, k - 1);
}

}  // namespace kiv::sys
