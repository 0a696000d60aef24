// Work spread over threads: every index is done once, by no more threads than asked for, and all
// of it even when no thread can be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kiv/parallel.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/test/test_processes.hpp"
#endif

namespace kiv {
namespace {

// What in_parallel() did: how often each index was done, and by which threads.
struct Done {
  std::vector<int> times;
  std::set<std::thread::id> threads;
  bool empty_range = false;
};

Done run(std::size_t count, std::size_t threads) {
  Done done;
  done.times.assign(count, 0);
  std::mutex mutex;
  in_parallel(count, threads, [&](std::size_t begin, std::size_t end) {
    const std::lock_guard<std::mutex> lock(mutex);
    done.empty_range = done.empty_range || begin >= end;
    for (std::size_t n = begin; n < end; ++n) ++done.times[n];
    done.threads.insert(std::this_thread::get_id());
  });
  return done;
}

TEST(InParallel, DoesEveryIndexOnceOnAtMostTheThreadsAskedFor) {
  const struct {
    std::size_t count, threads;
  } cases[] = {{0, 4}, {1, 8}, {5, 8}, {7, 3}, {1000, 1}, {1000, 8}, {1001, 7}};
  for (const auto& c : cases) {
    const Done done = run(c.count, c.threads);
    EXPECT_TRUE(std::all_of(done.times.begin(), done.times.end(), [](int t) { return t == 1; }))
        << c.count << " on " << c.threads;
    EXPECT_LE(done.threads.size(), std::max<std::size_t>(1, std::min(c.count, c.threads)))
        << c.count << " on " << c.threads;
    EXPECT_FALSE(done.empty_range) << c.count << " on " << c.threads;
  }
}

TEST(InParallel, ThreadsAreOneForEveryFewCallsWithinTheCores) {
  const struct {
    std::size_t calls, per_thread, most, cores, threads;
  } cases[] = {
      {1000, 125, 8, 15, 8}, {1000, 125, 8, 2, 2},   {249, 125, 8, 15, 1}, {250, 125, 8, 15, 2},
      {0, 125, 8, 15, 1},    {100000, 125, 8, 4, 4}, {1000, 125, 8, 0, 1}, {1000, 0, 8, 15, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threads_for(c.calls, c.per_thread, c.most, c.cores), c.threads)
        << c.calls << " calls, " << c.per_thread << " a thread, at most " << c.most << ", "
        << c.cores << " cores";
  }
}

// Under a limit of one process for its user no thread can start (as root, whom the limit does
// not bind, the child first becomes a user of its own): the caller does every range itself.
TEST(InParallel, WhatNoThreadCouldStartForIsDoneByTheCaller) {
#ifdef _WIN32
  GTEST_SKIP() << "RLIMIT_NPROC is a POSIX limit";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t own = harness::test_processes::user_of_its_own();
    if (::geteuid() == 0 && (::setgid(own) != 0 || ::setuid(own) != 0)) ::_exit(3);
    const struct rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(3);
    const Done done = run(1000, 8);
    const bool once =
        std::all_of(done.times.begin(), done.times.end(), [](int t) { return t == 1; });
    ::_exit(!once ? 1 : done.threads.size() != 1 ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not set a process limit of its own";
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the process limit did not stop a thread here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an index was left undone or done twice";
#endif
}

#ifndef _WIN32
// Goes `bytes` deep into the stack, a page-sized frame at a time, touching each page on the way.
[[gnu::noinline]] int go_deep(std::size_t bytes) {
  volatile char frame[4096];
  for (std::size_t at = 0; at < sizeof frame; at += 512) frame[at] = static_cast<char>(at);
  // The frame's address escapes, so that the whole array stays on the stack: clang otherwise
  // keeps only the eight bytes touched, and the recursion never leaves its stack.
  asm volatile("" : : "r"(frame) : "memory");
  if (bytes <= sizeof frame) return frame[0];
  return go_deep(bytes - sizeof frame) + frame[512];
}
#endif

// A thread that runs past the end of its stack must fault, not write on into the stack of the
// thread beside it: here the neighbour's range is done and its stack idle, so only a guard between
// them stops the run.
TEST(ThreadStacks, AnOverflowFaultsInsteadOfWritingIntoTheNeighbour) {
#ifdef _WIN32
  GTEST_SKIP() << "the stacks on Windows are the system's own";
#else
  // Past a thread's stack (kiv/posix/threads.cpp), but short of the one below it.
#ifdef HOOK_CHAIN_SANITIZER_BUILD
  constexpr std::size_t kPastTheStack = 2560 * 1024;
#else
  constexpr std::size_t kPastTheStack = 320 * 1024;
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    in_parallel(3, 3, [&](std::size_t begin, std::size_t) {
      if (begin != 2) return;
      if (std::this_thread::get_id() == caller) {
        on_caller = true;
        return;
      }
      (void)go_deep(kPastTheStack);
    });
    ::_exit(on_caller ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 5) GTEST_SKIP() << "no thread could start";
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a thread ran " << kPastTheStack / 1024 << " KiB deep, past its stack, and went on";
#endif
}

}  // namespace
}  // namespace kiv
