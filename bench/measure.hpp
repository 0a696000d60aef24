// Measuring child processes: the wall time of one run and the CPU time of the children it reaped,
// checked runs of a program through the harness (a run that fails never counts), the bare
// posix_spawn baseline, and the interleaving of the two sides of a figure.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "harness/process.hpp"

namespace bench {

// Elapsed wall time, and the user + system time of the child processes reaped meanwhile, both in
// seconds.  RUSAGE_CHILDREN covers a child's own reaped children too, so a suite run counts the
// tools it ran.
struct Cost {
  double wall = 0;
  double cpu = 0;
  Cost& operator+=(const Cost& other) {
    wall += other.wall;
    cpu += other.cpu;
    return *this;
  }
};

// Starts and stops a measurement.
class Stopwatch {
 public:
  Stopwatch();
  Cost elapsed() const;

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// One measured run: its cost, or why it does not count.
struct Sample {
  Cost cost;
  std::string failure;  // empty when the run did what was expected of it
  bool ok() const { return failure.empty(); }
};

// What a run must do to count.
struct Expect {
  enum class Out { Any, Blank, Empty };
  int exit_code = 0;
  Out out = Out::Any;
  bool quiet = true;  // nothing at all on stderr
  // A program that does not read its input may end before the input is written; the write then
  // fails with a broken pipe, which is no fault of the program's.
  bool ignores_input = false;
  // Further checks on the output; returns why it is wrong, or "".
  std::function<std::string(const harness::ProcessOutput&)> check{};
};

// Why `outcome` does not meet `expect`, or "".  `name` names the run in the message, `bound` is
// the one it ran with.
std::string problem(const harness::RunOutcome& outcome, const Expect& expect, std::string_view name,
                    std::chrono::milliseconds bound);

// Measured runs go without a bound: where the system has no pidfd, the harness's bounded wait
// polls for the child's end, and its sleep would land on both sides of every ratio.  (The suite
// bounds each of its own tool runs; figure 1 measures such a run.)
inline constexpr std::chrono::milliseconds kNoBound{0};
// The bound on the short queries the benchmark makes of the suite before measuring it.
inline constexpr std::chrono::milliseconds kQueryBound{std::chrono::seconds{60}};

// Runs `command` through the harness, as the suite runs a tool, and checks it.
Sample tool_run(const harness::Command& command, std::string_view input, const Expect& expect,
                std::chrono::milliseconds bound = kNoBound);

// `program` started with posix_spawn and three pipes, `input` written to its stdin, both outputs
// read to their end and the child reaped with waitpid: the least that a tool run must do.  It
// must exit 0 and print nothing.  SIGPIPE must be ignored (hook_bench's main does so): a program
// that ends before its input is written would otherwise kill the caller.
Sample bare_spawn(const std::filesystem::path& program, std::string_view input);

// The totals of the two sides of a comparison.
struct Pair {
  Cost a, b;
  int rounds = 0;
  double wall_ratio() const { return a.wall / b.wall; }
  double cpu_ratio() const { return b.cpu > 0 ? a.cpu / b.cpu : 0; }
};

// Runs `a` then `b`, `rounds` times, adding each run's cost to its side of `totals`.  Returns the
// first failure, or "".
std::string interleave(int rounds, const std::function<Sample()>& a,
                       const std::function<Sample()>& b, Pair& totals);

// "hook-check" for `kiv hook-check`, the program's file name when it has no arguments.
std::string run_name(const harness::Command& command);

}  // namespace bench
