// Scheduling.  The main thread starts a thread per run while fewer than N run, then sleeps until
// one reports back.  Each run's thread owns its outcome until it hands it over under the lock; the
// tallies are the main thread's alone.  Nothing else is shared between tests.
//
// Runs wait in one queue per test, so that the next run to start is found in a step per test: the
// first in run order among the tests not running now.  That is also what keeps two runs of one
// test apart.  Once a report is lost (its reader gone) no further run starts: those running end
// as usual, sandboxes removed, and the rest are never taken.
#include "harness/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/detail/limits.hpp"
#include "harness/detail/live.hpp"
#include "harness/detail/terminal.hpp"
#include "harness/detail/thread_name.hpp"
#include "harness/detail/unclaimed.hpp"
#include "harness/environment.hpp"
#include "harness/interrupt.hpp"
#include "harness/process.hpp"
#include "harness/query_facts.hpp"
#include "harness/shuffle.hpp"
#include "harness/text.hpp"
#include "harness/transcript.hpp"
#include "harness/warn.hpp"

namespace harness {
namespace {

// Gives the calling thread its own name back when the runner is done naming it after tests: on
// Linux the main thread's name is the process's name in ps and top.
class ThreadNameRestorer {
 public:
  ThreadNameRestorer() : name_(this_thread_name()) {}
  ~ThreadNameRestorer() {
    if (renamed_) name_this_thread(name_);
  }
  ThreadNameRestorer(const ThreadNameRestorer&) = delete;
  ThreadNameRestorer& operator=(const ThreadNameRestorer&) = delete;
  void renamed() { renamed_ = true; }

 private:
  std::string name_;  // empty on Windows, whose threads have no description by default
  bool renamed_ = false;
};

// Streams a test's live output with its name at the start of every line, for --nocapture while
// several tests run at once.
class PrefixedSink {
 public:
  PrefixedSink(Reporter& reporter, std::string_view name)
      : reporter_(&reporter), prefix_("[" + std::string(name) + "] ") {}
  void operator()(std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (at_line_start_) out += prefix_;
      out += c;
      at_line_start_ = c == '\n';
    }
    reporter_->live(out);
  }

 private:
  Reporter* reporter_;
  std::string prefix_;
  bool at_line_start_ = true;
};

// The `run`-th run of `test`, from 1.
TestOutcome run_one(const TestCase& test, unsigned run, const Options& options, Reporter& reporter,
                    bool prefix_live_lines) {
  name_this_thread(test.name);
  reporter.test_started(test.name, run);
  const auto start = std::chrono::steady_clock::now();
  TestContext::LiveSink live;
  if (options.nocapture && prefix_live_lines) {
    live = PrefixedSink(reporter, test.name);
  } else if (options.nocapture) {
    live = [&reporter](std::string_view text) { reporter.live(text); };
  }
  TestContext context(options.tool_timeout, std::move(live), std::string(test.name),
                      options.keep_sandboxes);
  TestOutcome outcome;
  outcome.name = std::string(test.name);
  outcome.run = run;
  {
    ScopedTestContext scope(context);
    const live::Test running(test.name);  // named by an interrupt while it runs
    try {
      test.function();
      outcome.passed = true;
    } catch (const TestFailure& failure) {
      outcome.report = failure.report;
      outcome.location = failure.location;
      outcome.facts = failure.facts;
    } catch (const std::exception& e) {
      outcome.report = std::string("test threw an exception: ") + e.what();
    } catch (...) {
      outcome.report = "test threw an exception of unknown type";
    }
  }
  outcome.captured = context.captured();
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  return outcome;
}

class Scheduler {
 public:
  Scheduler(const std::vector<const TestCase*>& tests, const Options& options, Reporter& reporter,
            const ThreadStarter& start, const RunRoom& room)
      : tests_(tests),
        options_(options),
        reporter_(reporter),
        start_(start),
        room_(room),
        queues_(tests.size()),
        heads_(tests.size(), 0),
        busy_(tests.size(), false),
        prefix_live_lines_(options.threads > 1 && tests.size() > 1) {
    const auto order = run_order(tests.size(), options.repeat,
                                 options.shuffle ? options.shuffle_seed : std::nullopt);
    for (std::size_t position = 0; position < order.size(); ++position) {
      queues_[order[position]].push_back(position);
    }
    total_ = order.size();
  }

  std::vector<TestTally> run() {
    std::vector<TestTally> tallies(tests_.size());
    for (std::size_t t = 0; t < tests_.size(); ++t) tallies[t].name = std::string(tests_[t]->name);
    ThreadNameRestorer main_name;

    std::size_t reported = 0;
    std::unique_lock lock(mutex_);
    while (reported < total_) {
      if (!degraded_) start_threads();
      if (degraded_ && running_ == 0) {
        // Not a thread left: the main thread runs the next test itself.
        if (const auto next = take_next()) {
          lock.unlock();
          main_name.renamed();
          TestOutcome outcome =
              run_one(*tests_[next->test], next->run, options_, reporter_, prefix_live_lines_);
          lock.lock();
          release(next->test);
          finished_.push_back({next->test, std::move(outcome)});
        }
      }
      // A lost report started nothing more: no run is left to wait for.
      if (stopped_ && running_ == 0 && finished_.empty()) break;
      done_cv_.wait(lock, [&] { return !finished_.empty() || !exited_.empty(); });
      while (!exited_.empty()) {
        const std::size_t slot = exited_.front();
        exited_.pop_front();
        lock.unlock();
        threads_[slot].join();
        lock.lock();
      }
      while (!finished_.empty()) {
        Finished done = std::move(finished_.front());
        finished_.pop_front();
        ++reported;
        lock.unlock();
        reporter_.finished(done.outcome);
        TestTally& tally = tallies[done.test];
        ++tally.runs;
        if (!done.outcome.passed && tally.failures++ == 0) {
          tally.first_failure = std::move(done.outcome);
        }
        lock.lock();
      }
    }
    lock.unlock();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    return tallies;
  }

 private:
  struct Finished {
    std::size_t test;
    TestOutcome outcome;
  };

  struct Next {
    std::size_t test;
    unsigned run;  // from 1
  };

  // Under the lock: the first waiting run in run order whose test is not running, its test now
  // marked as running; nullopt when every waiting run belongs to a running test, when a report
  // is lost, or when that first run may not start beside the runs under way (it runs alone, one
  // of them does, or its needs do not fit beside theirs).  It is not passed over for a later run,
  // so that a test that runs alone, or needs much, still has its turn.
  std::optional<Next> take_next() {
    if (!stopped_) stopped_ = reporter_.failure().has_value();
    if (stopped_) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t t = 0; t < queues_.size(); ++t) {
      if (busy_[t] || heads_[t] == queues_[t].size()) continue;
      if (!best || queues_[t][heads_[t]] < queues_[*best][heads_[*best]]) best = t;
    }
    if (!best || !may_start(*tests_[*best])) return std::nullopt;
    busy_[*best] = true;
    const TestNeeds needs = needs_of(*tests_[*best]);
    tasks_held_ += needs.tasks;
    descriptors_held_ += needs.descriptors;
    ++tests_running_;
    alone_running_ = tests_[*best]->runs_alone;
    return Next{*best, static_cast<unsigned>(++heads_[*best])};
  }

  // Under the lock: the run of `test` has ended.
  void release(std::size_t test) {
    busy_[test] = false;
    const TestNeeds needs = needs_of(*tests_[test]);
    tasks_held_ -= needs.tasks;
    descriptors_held_ -= needs.descriptors;
    --tests_running_;
    alone_running_ = false;
  }

  TestNeeds needs_of(const TestCase& test) const {
    return test.needs.value_or(room_.default_needs);
  }

  // Under the lock: whether a run of `test` may start beside the runs under way.  Alone, any run
  // may: a test that needs more than the whole room is still run, as well as it can be.
  bool may_start(const TestCase& test) const {
    if (tests_running_ == 0) return true;
    if (alone_running_ || test.runs_alone) return false;
    const TestNeeds needs = needs_of(test);
    const auto fits = [](const std::optional<std::size_t>& room, std::size_t held, unsigned more) {
      return !room || held + more <= *room;
    };
    return fits(room_.tasks, tasks_held_, needs.tasks) &&
           fits(room_.descriptors, descriptors_held_, needs.descriptors);
  }

  // Under the lock: starts threads while fewer than the thread count run and a run can start.
  void start_threads() {
    while (running_ < options_.threads) {
      const auto next = take_next();
      if (!next) return;
      const std::size_t slot = threads_.size();
      Result<std::thread> thread = start_([this, next = *next, slot] { work(next, slot); });
      if (!thread.ok()) {
        --heads_[next->test];
        release(next->test);
        degraded_ = true;
        warn("could not start a thread for another test (" + thread.error().description + "); " +
             (running_ == 0 ? std::string("tests run one after another on the main "
                                          "thread")
                            : "the remaining tests run on the " + std::to_string(running_) +
                                  (running_ == 1 ? " thread" : " threads") + " running"));
        return;
      }
      threads_.push_back(std::move(thread).value());
      ++running_;
    }
  }

  // A run's thread.  Once no further thread can be started it stays and takes the next run
  // that may start, until none is left for it.
  void work(Next run, std::size_t slot) {
    for (;;) {
      TestOutcome outcome =
          run_one(*tests_[run.test], run.run, options_, reporter_, prefix_live_lines_);
      std::lock_guard guard(mutex_);
      release(run.test);
      finished_.push_back({run.test, std::move(outcome)});
      std::optional<Next> next;
      if (degraded_) next = take_next();
      if (!next) {
        --running_;
        exited_.push_back(slot);
        done_cv_.notify_one();
        return;
      }
      done_cv_.notify_one();
      run = *next;
    }
  }

  const std::vector<const TestCase*>& tests_;
  const Options& options_;
  Reporter& reporter_;
  const ThreadStarter& start_;
  const RunRoom room_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable done_cv_;
  std::vector<std::vector<std::size_t>> queues_;  // per test: run-order positions of its runs
  std::vector<std::size_t> heads_;                // per test: its runs started so far
  std::vector<bool> busy_;                        // per test: whether a run of it is running
  std::deque<Finished> finished_;                 // runs handed back, not yet reported
  std::deque<std::size_t> exited_;                // slots of threads that have ended
  std::vector<std::thread> threads_;              // every thread started, by slot
  std::size_t running_ = 0;                       // threads started and not yet ended
  std::size_t tests_running_ = 0;                 // runs started and not yet handed back
  std::size_t tasks_held_ = 0;                    // what those runs said they need
  std::size_t descriptors_held_ = 0;
  bool alone_running_ = false;  // one of them runs alone
  bool degraded_ = false;       // a thread could not be started
  bool stopped_ = false;        // a report is lost: no run starts
  std::size_t total_ = 0;
  const bool prefix_live_lines_;
};

}  // namespace

unsigned default_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Result<std::thread> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::from_code(e.code());
  }
}

std::vector<TestTally> run_tests(const std::vector<const TestCase*>& tests, const Options& options,
                                 Reporter& reporter, const ThreadStarter& start,
                                 const RunRoom& room) {
  return Scheduler(tests, options, reporter, start, room).run();
}

namespace {

std::size_t free_room(std::size_t limit, std::size_t in_use) {
  return limit > in_use ? limit - in_use : 0;
}

unsigned fitting(unsigned wanted, std::size_t free, unsigned per_test) {
  return static_cast<unsigned>(
      std::clamp<std::size_t>(free / std::max(per_test, 1u), 1, std::max(wanted, 1u)));
}

}  // namespace

unsigned threads_that_fit(unsigned wanted, const TaskRoom& room, unsigned per_test) {
  return fitting(wanted, free_room(room.limit, room.in_use), per_test);
}

unsigned threads_that_fit(unsigned wanted, const DescriptorRoom& room, unsigned per_test) {
  return fitting(wanted, free_room(room.limit, room.in_use), per_test);
}

bool colour_wanted(const Options& options, bool is_terminal, const EnvironmentLookup& environment) {
  if (options.format == Format::json || options.color == ColorChoice::never) return false;
  if (options.color == ColorChoice::always) return true;
  const auto no_colour = environment("NO_COLOR");
  if (no_colour && !no_colour->empty()) return false;
  const auto force = environment("CLICOLOR_FORCE");
  if (force && !force->empty() && *force != "0") return true;
  return is_terminal && environment("TERM") != "dumb";
}

namespace {

// The options of the command line and the suite's variables; nullopt after saying what is wrong.
std::optional<Options> read_options(const SuiteSettings& settings,
                                    const std::vector<std::string_view>& args, const RunnerIo& io) {
  const std::optional<std::string> threads_value = io.environment(settings.threads_variable);
  const std::optional<std::string> repeat_value = io.environment(settings.repeat_variable);
  OptionSources sources;
  sources.default_threads = default_thread_count();
  sources.default_tool_timeout = settings.default_tool_timeout;
  sources.threads = {settings.threads_variable, threads_value};
  sources.repeat = {settings.repeat_variable, repeat_value};
  auto parsed = parse_options(args, sources);
  if (auto* error = std::get_if<OptionsError>(&parsed)) {
    io.err << "error: " << error->message << '\n';
    return std::nullopt;
  }
  return std::get<Options>(std::move(parsed));
}

std::vector<const TestCase*> select_tests(std::span<const TestCase> registry,
                                          const Options& options) {
  std::vector<const TestCase*> selected;
  for (const auto& test : registry) {
    if (is_selected(options, test.name)) selected.push_back(&test);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const TestCase* a, const TestCase* b) { return a->name < b->name; });
  return selected;
}

// The console's reporter in the format asked for, coloured as asked for and as the streams allow.
std::unique_ptr<Reporter> console_reporter(const Options& options, const RunnerIo& io) {
  if (options.format == Format::json) return make_json_reporter(io.out, io.err);
  const auto colour = [&](StdStream stream, bool is_terminal) {
    return colour_wanted(options, is_terminal, io.environment) &&
           (!io.enable_colour || io.enable_colour(stream));
  };
  return make_pretty_reporter(io.out, io.err, options.format == Format::terse,
                              colour(StdStream::out, io.out_is_terminal),
                              colour(StdStream::err, io.err_is_terminal));
}

// Every reporter the run needs; nullopt after saying why the JUnit report cannot be written.
std::optional<std::vector<std::unique_ptr<Reporter>>> reporters(const SuiteSettings& settings,
                                                                const Options& options,
                                                                const RunnerIo& io) {
  std::vector<std::unique_ptr<Reporter>> all;
  all.push_back(console_reporter(options, io));
  if (options.junit && !options.list) {
    auto junit = make_junit_reporter(std::filesystem::path(*options.junit), settings.program);
    if (!junit) {
      io.err << "error: cannot write the JUnit report '" << shown_name(*options.junit)
             << "': " << shown_name(junit.error().description) << '\n';
      return std::nullopt;
    }
    all.push_back(std::move(junit).value());
  }
  return all;
}

// Lowers the thread count to what the process and descriptor limits leave room for, each test
// with the suite's default needs, saying so for each limit that lowers it; the room measured goes
// to the scheduler, which fits tests of other needs into it.
RunRoom fit_threads(Options& options, std::size_t tests, const TestNeeds& needs,
                    const RunnerIo& io) {
  RunRoom room{.default_needs = needs};
  if (tests <= 1 || options.threads <= 1) return room;
  const auto tasks = io.task_room ? io.task_room() : std::nullopt;
  const auto descriptors = io.descriptor_room ? io.descriptor_room() : std::nullopt;
  if (tasks) room.tasks = free_room(tasks->limit, tasks->in_use);
  if (descriptors) room.descriptors = free_room(descriptors->limit, descriptors->in_use);
  const auto lower = [&](unsigned fit, const std::string& limit) {
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(options.threads, tests));
    if (fit >= wanted) return;
    warn("the " + limit + " leaves room for " + std::to_string(fit) +
         (fit == 1 ? " test" : " tests") + " at once, each with its tool; running " +
         std::to_string(fit) + " at once instead of " + std::to_string(wanted));
    options.threads = fit;
  };
  if (tasks) {
    lower(threads_that_fit(options.threads, *tasks, needs.tasks),
          "process limit (" + std::to_string(tasks->limit) + " tasks, " +
              std::to_string(tasks->in_use) + " in use)");
  }
  if (descriptors) {
    lower(threads_that_fit(options.threads, *descriptors, needs.descriptors),
          "descriptor limit (" + std::to_string(descriptors->limit) + " descriptors, " +
              std::to_string(descriptors->in_use) + " open)");
  }
  return room;
}

// Prints a line for each report that failed, the first saying how many runs a lost report kept
// from starting; whether there was any.
bool report_failures(const Reports& reports, std::size_t not_started, unsigned repeat,
                     const RunnerIo& io) {
  const auto failures = reports.failures();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    io.err << "error: " << failures[i];
    if (i == 0 && not_started > 0) {
      io.err << "; " << not_started << (repeat > 1 ? " run" : " test")
             << (not_started == 1 ? " was" : "s were") << " not started";
    }
    io.err << '\n';
  }
  return !failures.empty();
}

// Runs the selection and reports it; the exit status.
int run_selection(const std::vector<const TestCase*>& selected, std::size_t filtered_out,
                  const TestNeeds& needs, Options& options, Reports& reports, const RunnerIo& io) {
  if (options.shuffle && !options.shuffle_seed) options.shuffle_seed = random_seed();
  const RunRoom room = fit_threads(options, selected.size(), needs, io);
  const auto start_time = std::chrono::steady_clock::now();
  reports.started({.tests = selected.size(),
                   .repeat = options.repeat,
                   .shuffle_seed = options.shuffle ? options.shuffle_seed : std::nullopt,
                   .filtered_out = filtered_out});
  const auto tallies = run_tests(selected, options, reports, io.start, room);
  reports.summary({.tallies = tallies,
                   .repeat = options.repeat,
                   .filtered_out = filtered_out,
                   .elapsed = std::chrono::steady_clock::now() - start_time});
  const bool all_passed =
      std::all_of(tallies.begin(), tallies.end(), [](const auto& t) { return t.failures == 0; });
  std::size_t ran = 0;
  for (const auto& t : tallies) ran += t.runs;
  const bool lost =
      report_failures(reports, selected.size() * options.repeat - ran, options.repeat, io);
  return all_passed && !lost ? kExitSuccess : kExitFailure;
}

}  // namespace

int run_main(const SuiteSettings& settings, std::span<const TestCase> registry,
             const std::vector<std::string_view>& args, const RunnerIo& io) {
  auto options = read_options(settings, args, io);
  if (!options) return kExitFailure;
  if (options->help) {
    io.out << usage(settings.program, settings.threads_variable, settings.repeat_variable,
                    settings.default_tool_timeout)
           << std::flush;
    StreamCheck written("stdout");
    written.check(io.out);
    if (!written.failure()) return kExitSuccess;
    io.err << "error: " << *written.failure() << '\n';
    return kExitFailure;
  }
  if (!options->list) {
    for (const EnvironmentCheck check : settings.environment_checks) {
      if (const std::optional<std::string> wrong = check(io.environment)) {
        io.err << "error: " << *wrong << '\n';
        return kExitFailure;
      }
    }
  }
  const auto selected = select_tests(registry, *options);
  auto all = reporters(settings, *options, io);
  if (!all) return kExitFailure;
  Reports reports(std::move(*all));
  if (selected.empty() && !registry.empty()) warn("no test matches the filters");
  if (options->list) {
    std::vector<std::string_view> names;
    for (const auto* test : selected) names.push_back(test->name);
    reports.listed(names);
    return report_failures(reports, 0, 1, io) ? kExitFailure : kExitSuccess;
  }
  return run_selection(selected, registry.size() - selected.size(), settings.default_needs,
                       *options, reports, io);
}

int test_main(const SuiteSettings& settings, std::span<const TestCase> registry, int argc,
              char** argv) {
  // Before any tool runs; HOOK_CHAIN_DUMPABLE=1 keeps the suite open to a debugger and core dumps.
  if (const auto keep = process_environment("HOOK_CHAIN_DUMPABLE"); !keep || *keep != "1") {
    hide_from_tools();
  }
  const InterruptWatcher interrupts;  // an interrupted suite leaves no tool and no sandbox
  trace_queries_as_facts();           // a failed check shows the query it compared
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<ConsoleColour> colour;  // only once colour is asked for: it may change the console
  const RunnerIo io{.out = std::cout,
                    .err = std::cerr,
                    .out_is_terminal = is_terminal(StdStream::out),
                    .err_is_terminal = is_terminal(StdStream::err),
                    .enable_colour =
                        [&colour](StdStream stream) {
                          if (!colour) colour.emplace();
                          return colour->works(stream);
                        },
                    .task_room = task_room,
                    .descriptor_room = descriptor_room};
  const int status = run_main(settings, registry, args, io);
  // Every run has ended and been reaped, each with what it could be shown to have left.  What the
  // suite adopted beyond that would outlive it.
  if (const auto left = end_unclaimed(); !left.empty()) {
    warn((left.size() == 1 ? "a tool of an unknown test " : "tools of unknown tests ") +
         describe_leftovers(left));
  }
  return status;
}

}  // namespace harness
