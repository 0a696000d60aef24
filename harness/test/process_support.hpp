// What the tests of run_process share: the child they start (test_child), runs that insist on
// success or on keeping to their bound, the byte patterns the child writes, a scratch directory,
// and the fixture every process test runs in, which fails a test that leaves a descriptor open or
// a child unreaped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/process.hpp"
#include "harness/test/test_processes.hpp"

namespace harness::process_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_processes::ends_soon;
using test_processes::Pid;

// Long enough that only a hang reaches it; it turns a hang into a failure.
inline constexpr milliseconds kGenerous{60'000};

// What a bound that must outlast a child's start gets on top: starting a process is slow on
// Windows (seconds, under Wine on a busy machine).
#ifdef _WIN32
inline constexpr milliseconds kStartAllowance{8000};
#else
inline constexpr milliseconds kStartAllowance{0};
#endif

// test_child with `args`, and `env` set on top of the inherited environment.
Command child(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {});

std::string stage_name(RunStage s);

// Runs and insists on a completed run that left nothing running, showing the error otherwise.
ProcessOutput run_ok(const Command& cmd, std::string_view input = {},
                     milliseconds timeout = kGenerous);

// For the tests of the bound itself: a run that ignores its bound fails the test instead of
// hanging the suite (the stuck run is left behind on a thread of its own).  A run that ends is
// joined, so that its thread is gone before the fixture looks for leftovers.
std::optional<RunOutcome> run_watched(Command cmd, milliseconds timeout);

// For the tests of what a run stopped by its bound keeps: the bound must fall after the child has
// got somewhere (started, written, started a grandchild), and how long that takes is the
// machine's business, not the test's.  A run stopped before `reached` holds proves nothing either
// way and is made again with twice the bound, until one gets there or the bounds add up to
// kGenerous; the last run is returned whatever it holds, for the test's verdict.
std::optional<RunOutcome> run_stopped_after(const Command& cmd, milliseconds bound,
                                            const std::function<bool(const RunOutcome&)>& reached);

std::string from_hex(std::string_view hex);

// Same pattern as the child's "flood".
char flood_byte(bool err, std::size_t i);

std::string pattern(std::size_t n, unsigned seed);

// The process a child recorded in `pidfile`; pid 0 until it has.
test_processes::Recorded read_pid(const fs::path& pidfile);

// A directory of its own under the test temp dir, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every test must leave the process as it found it: no descriptor left open, no child left
// unreaped.
class ProcessTest : public ::testing::Test {
#ifndef _WIN32
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::map<int, std::string> fds_before_;
#endif
};

}  // namespace harness::process_test
