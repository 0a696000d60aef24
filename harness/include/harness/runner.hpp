// The test runner: takes a registry of named test functions and the command line, runs the
// selected tests each on a thread of its own (at most --test-threads at once, the next starting as
// soon as one ends), and returns the exit status: 0 when every selected test passed, 101 otherwise.
//
// A test passes by returning.  It fails by throwing TestFailure (checks.hpp); any other exception
// fails it too.  A failed test never stops the others.  With --repeat every run is a fresh one
// through the same scheduler, and two runs of one test never overlap.
//
// Each run is reported as it starts and ends to the console, in the format asked for, and to a
// JUnit file with --junit (report.hpp).  Under a limit on processes or descriptors the runner
// starts no more tests at once than leave room for what each says it needs (TaskRoom and
// DescriptorRoom below, measured by detail/limits.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/environment.hpp"
#include "harness/options.hpp"
#include "harness/report.hpp"
#include "harness/result.hpp"

namespace harness {

// The most a run of a test holds at once: tasks (its own thread and every process it has running
// at once) and descriptors (every pipe end and file it has open at once, in the suite's process).
struct TestNeeds {
  unsigned tasks = 2;  // its thread and one tool at a time
  // A tool's three pipes while it starts (six ends), and the two of a spawn that reports its
  // failure through a pipe (musl's); its files and sandbox are opened between tool runs.
  unsigned descriptors = 8;
};

struct TestCase {
  std::string_view name;
  void (*function)();
  // Starts only when no other test of the run is running, and no other starts while it runs: for
  // a test that measures time.
  bool runs_alone = false;
  std::optional<TestNeeds> needs = std::nullopt;  // unset: the suite's default_needs
};

// What a suite tells the runner about itself.
// Says what is wrong with a variable of a suite's own, read through `environment`, or nullopt.
using EnvironmentCheck = std::optional<std::string> (*)(const EnvironmentLookup& environment);

struct SuiteSettings {
  std::string_view program;           // the name its usage and reports show
  std::string_view threads_variable;  // environment variable that sets the thread count
  std::string_view repeat_variable;   // environment variable that sets --repeat ("": none)
  std::chrono::milliseconds default_tool_timeout;  // the bound on a tool run without --tool-timeout
  TestNeeds default_needs = {};                    // what a test needs that does not say
  // The suite's own variables beyond the runner's, checked as the runner's are, before any test
  // (not for --help or --list): a bad value is exit 101 with one line saying what is wrong.
  std::span<const EnvironmentCheck> environment_checks = {};
};

// The room a run's tests share, as measured when it starts; unset: no limit.
struct RunRoom {
  std::optional<std::size_t> tasks = std::nullopt;
  std::optional<std::size_t> descriptors = std::nullopt;
  TestNeeds default_needs = {};
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 101;

// The logical processors of the machine, 1 where unknown.
unsigned default_thread_count();

// Starts `body` on a new thread, or says why the system could not start one.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

// The system's own thread start; a failure (EAGAIN under a process limit) is returned, not thrown.
Result<std::thread> start_thread(std::function<void()> body);

// Runs `options.repeat` runs of each of `tests` (already selected, in name order), in the run
// order the options give, reporting each run as it starts and ends, and returns a tally per test
// in the same order.  A thread that cannot be started means fewer threads: the remaining runs go
// one after another to the threads that did start, and to the calling thread when none did.  A
// run starts only while the needs of the runs beside it and its own fit in `room` (one run always
// may), and a test that runs alone starts only when no other runs.
std::vector<TestTally> run_tests(const std::vector<const TestCase*>& tests, const Options& options,
                                 Reporter& reporter, const ThreadStarter& start = start_thread,
                                 const RunRoom& room = {});

// The room a limit on processes leaves: its threads count against the same limit as its tools.
struct TaskRoom {
  std::size_t limit = 0;   // the most tasks the user may have
  std::size_t in_use = 0;  // the tasks the user has now, the suite's own among them
};

// The room a limit on descriptors leaves the suite's process.
struct DescriptorRoom {
  std::size_t limit = 0;   // the most descriptors the suite process may hold open
  std::size_t in_use = 0;  // the descriptors it holds open now
};

// How many tests may run at once in `room`, at most `wanted` and at least 1: each takes
// `per_test` tasks of the limit (by default two: its thread and the tool it runs).
unsigned threads_that_fit(unsigned wanted, const TaskRoom& room, unsigned per_test = 2);

// The same for the descriptor limit, each test holding `per_test` descriptors at most.
unsigned threads_that_fit(unsigned wanted, const DescriptorRoom& room, unsigned per_test);

enum class StdStream { out, err };

// What the runner takes from the system, spelled out so that it can be tested.
struct RunnerIo {
  std::ostream& out;
  std::ostream& err;
  EnvironmentLookup environment = process_environment;
  bool out_is_terminal = false;  // for --color auto
  bool err_is_terminal = false;
  // Makes colour escapes work on the stream and says whether they do (Windows' console mode);
  // unset: they do.
  std::function<bool(StdStream)> enable_colour = {};
  ThreadStarter start = start_thread;
  // The room a process limit leaves now; unset: no limit.
  std::function<std::optional<TaskRoom>()> task_room = {};
  // The room a descriptor limit leaves now; unset: no limit.
  std::function<std::optional<DescriptorRoom>()> descriptor_room = {};
};

// Whether the report on a stream is coloured: never for --format json, then --color never or
// always, then NO_COLOR (set and not empty: never), CLICOLOR_FORCE (set, not empty and not "0":
// always, a pipe too), TERM=dumb (never), and last whether the stream is a terminal.  The rule's
// table in docs/runner.md is checked against this.
bool colour_wanted(const Options& options, bool is_terminal, const EnvironmentLookup& environment);

// The whole runner.
int run_main(const SuiteSettings& settings, std::span<const TestCase> registry,
             const std::vector<std::string_view>& args, const RunnerIo& io);

// Entry point for a suite's main(): reads argv and the environment, writes to stdout and stderr.
int test_main(const SuiteSettings& settings, std::span<const TestCase> registry, int argc,
              char** argv);

}  // namespace harness
