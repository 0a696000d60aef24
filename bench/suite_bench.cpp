// Figures of the suite itself: its wall time with default threads against its critical path (the
// longest single test run alone) and against one thread, and the parallel efficiency of repeated
// runs with TMPDIR on a tmpfs.  Every run must pass every test in silence.
#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>

#include "figures.hpp"

namespace bench {

namespace {

// The suite as a user starts it, without the thread or repeat settings of this environment.
harness::Command suite_command(const Programs& programs, std::vector<std::string> args) {
  harness::Command command{programs.suite, std::move(args), {}};
  command.unset = {"HOOK_CHAIN_TEST_THREADS", "HOOK_CHAIN_REPEAT"};
  return command;
}

Expect passing_suite() {
  Expect expect;
  expect.check = [](const harness::ProcessOutput& output) -> std::string {
    if (output.out.bytes.find("test result: ok") == std::string::npos) {
      return "the suite printed no \"test result: ok\"";
    }
    return {};
  };
  return expect;
}

std::vector<std::string> test_names(const Programs& programs) {
  harness::RunOutcome outcome =
      harness::run_process(suite_command(programs, {"--list"}), "", kQueryBound);
  if (const std::string why = problem(outcome, Expect{}, "hook_chain --list", kQueryBound);
      !why.empty()) {
    throw std::runtime_error(why);
  }
  std::vector<std::string> names;
  std::istringstream lines(outcome.output().out.bytes);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line);
  }
  if (names.empty()) throw std::runtime_error("hook_chain --list printed no test");
  return names;
}

bool has_repeat_option(const Programs& programs) {
  const harness::RunOutcome outcome =
      harness::run_process(suite_command(programs, {"--help"}), "", kQueryBound);
  return outcome.ok() && outcome.output().out.bytes.find("--repeat") != std::string::npos;
}

}  // namespace

void add_suite_figures(const Setup& setup) {
  const std::string name = "suite";
  Figure critical{"2  suite: default threads / critical path (slowest test alone)",
                  name,
                  "ratio",
                  Goal::at_most(1.15),
                  Unit::Ratio,
                  "cpu_ratio"};
  if (setup.cores.physical < 4) {
    critical.not_applicable = std::to_string(setup.cores.physical) +
                              " physical cores; the goal is for a machine with at least 4";
  }
  setup.figures->push_back(critical);
  setup.figures->push_back({"2  suite: default threads / --test-threads 1", name, "serial_ratio",
                            Goal::none(), Unit::Ratio, "serial_cpu_ratio"});
  // The same with TMPDIR in memory, beside it: how much of the figure is the file system's, whose
  // journal the tests running at once share.
  std::string scratch_fs;
  try {
    scratch_fs = with_scratch([](const std::filesystem::path&) {}).file_system;
    setup.figures->push_back(
        {"2  suite, TMPDIR on " + scratch_fs + ": default threads / critical path", name,
         "scratch_ratio", Goal::none(), Unit::Ratio, "scratch_cpu_ratio"});
  } catch (const std::exception&) {
    scratch_fs.clear();  // no scratch space: the companion row is left out
  }

  const Programs programs = setup.programs;
  const bool on_scratch = !scratch_fs.empty();
  auto shared = std::make_shared<Shared<std::string>>();
  add_benchmark(
      setup, name, setup.plan.rounds(12), [programs, shared, on_scratch](benchmark::State& state) {
        const Expect expect = passing_suite();
        auto run = [&](const harness::Command& command) { return tool_run(command, "", expect); };
        // The critical path: the test whose median over a few runs alone is the longest.  Taking
        // the slowest of single runs instead would favour whichever test the noise hit hardest.
        const std::string* slowest = shared->get(state, [&] {
          std::string found;
          double longest = -1;
          for (const std::string& test : test_names(programs)) {
            std::vector<double> walls;
            for (int i = 0; i < 5; ++i) {
              const Sample sample = run(suite_command(programs, {"--exact", test}));
              if (!sample.ok()) throw std::runtime_error(sample.failure);
              walls.push_back(sample.cost.wall);
            }
            std::nth_element(walls.begin(), walls.begin() + 2, walls.end());
            if (walls[2] > longest) longest = walls[2], found = test;
          }
          return found;
        });
        if (slowest == nullptr) return;
        const harness::Command whole = suite_command(programs, {});
        const harness::Command alone = suite_command(programs, {"--exact", *slowest});
        const harness::Command serial = suite_command(programs, {"--test-threads", "1"});

        auto in = [](harness::Command command, const std::filesystem::path& tmpdir) {
          command.env.emplace_back("TMPDIR", tmpdir.string());
          return command;
        };

        Pair to_critical, to_serial, on_memory;
        std::string failure = run(whole).failure;  // uncounted: warms the caches
        for (auto _ : state) {
          if (!failure.empty()) break;
          const Sample a = run(whole);
          const Sample b = a.ok() ? run(alone) : a;
          const Sample c = b.ok() ? run(serial) : b;
          failure = c.failure;
          to_critical.a += a.cost;
          to_critical.b += b.cost;
          to_serial.a += a.cost;
          to_serial.b += c.cost;
          ++to_critical.rounds;
          ++to_serial.rounds;
          if (failure.empty() && on_scratch) {
            with_scratch([&](const std::filesystem::path& tmpdir) {
              failure = interleave(
                  1, [&] { return run(in(whole, tmpdir)); }, [&] { return run(in(alone, tmpdir)); },
                  on_memory);
            });
          }
        }
        if (!failure.empty()) return shared->fail(state, failure);
        set_ratio_counters(state, to_critical);
        set_ratio_counters(state, to_serial, "serial_");
        if (on_scratch) set_ratio_counters(state, on_memory, "scratch_");
      });
}

namespace {

// The repeated runs of figure 8: the suite `repeat` times over, as many runs at once as `threads`.
struct RepeatRun {
  Programs programs;
  int repeat;
  unsigned threads;

  // The suite repeated `times` on `n` threads over `selection`, with TMPDIR at `tmpdir`.
  harness::Command command(const std::filesystem::path& tmpdir, int times, unsigned n,
                           const std::vector<std::string>& selection = {}) const {
    std::vector<std::string> args = {"--repeat", std::to_string(times), "--test-threads",
                                     std::to_string(n)};
    args.insert(args.end(), selection.begin(), selection.end());
    harness::Command c = suite_command(programs, std::move(args));
    c.env.emplace_back("TMPDIR", tmpdir.string());
    return c;
  }
};

// n, the parallelism the repeated run can use: two runs of one test never overlap, so no more
// tests run at once than there are tests, however many threads and cores there are.  The label
// shows how n was found; nullopt, with the reason in `figure.skipped`, when it cannot be.
std::optional<unsigned> repeat_threads(const Setup& setup, Figure& figure) {
  if (!has_repeat_option(setup.programs)) {
    figure.skipped = "the suite has no --repeat";
    return std::nullopt;
  }
  std::size_t tests = 0;
  try {
    tests = test_names(setup.programs).size();
  } catch (const std::exception& e) {
    figure.skipped = std::string("the suite's tests cannot be listed: ") + e.what();
    return std::nullopt;
  }
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({setup.cores.logical, setup.cores.physical, tests}));
  figure.label += ", n = min(" + std::to_string(setup.cores.logical) + " threads, " +
                  std::to_string(setup.cores.physical) + " cores, " + std::to_string(tests) +
                  " tests) = " + std::to_string(threads);
  return threads;
}

// A trial run of the scratch space names its file system for the label; false, with the reason
// in `figure.skipped`, when there is none.  The goal is for a tmpfs.
bool name_scratch(Figure& figure) {
  ScratchInfo scratch;
  try {
    scratch = with_scratch([](const std::filesystem::path&) {});
  } catch (const std::exception& e) {
    figure.skipped = std::string("no TMPDIR for the suite: ") + e.what();
    return false;
  }
  figure.label += ", TMPDIR on " + scratch.file_system;
  if (scratch.file_system != "tmpfs") {
    figure.not_applicable =
        "TMPDIR is on " + scratch.file_system + " (" + scratch.how + "); the goal is for a tmpfs";
  }
  return true;
}

// The figure's row, and beside it the parallel efficiency as it was first stated (which the
// slowest test caps below 1) and the slowest test's share of T(n).
void push_repeat_rows(const Setup& setup, const Figure& figure, const std::string& label) {
  const std::string name = figure.benchmark;
  setup.figures->push_back(figure);
  setup.figures->push_back(
      {label + ": T(1) / (T(n) * n)", name, "efficiency", Goal::none(), Unit::Ratio});
  setup.figures->push_back({label + ": the slowest test's runs one after another / T(n)", name,
                            "bound_ratio", Goal::none(), Unit::Ratio});
}

// The slowest test, from a tenth of the repetitions of each, one after another.
std::string slowest_repeated_test(const RepeatRun& run, const Expect& expect) {
  std::string found;
  double longest = -1;
  with_scratch([&](const std::filesystem::path& tmpdir) {
    for (const std::string& test : test_names(run.programs)) {
      const Sample sample = tool_run(
          run.command(tmpdir, std::max(1, run.repeat / 10), 1, {"--exact", test}), "", expect);
      if (!sample.ok()) throw std::runtime_error(sample.failure);
      if (sample.cost.wall > longest) longest = sample.cost.wall, found = test;
    }
  });
  return found;
}

// Every round: one thread against n, interleaved, then the slowest test's runs alone, each round
// in a fresh scratch space (a fresh tmpfs, as root).  Sets the counters; returns why a run failed.
std::string measure_repeat(benchmark::State& state, const RepeatRun& run,
                           const std::string& slowest, const Expect& expect) {
  Pair efficiency, bound;
  std::string failure;
  for (auto _ : state) {
    with_scratch([&](const std::filesystem::path& tmpdir) {
      const harness::Command one = run.command(tmpdir, run.repeat, 1);
      const harness::Command many = run.command(tmpdir, run.repeat, run.threads);
      const harness::Command alone = run.command(tmpdir, run.repeat, 1, {"--exact", slowest});
      failure = interleave(
          1, [&] { return tool_run(one, "", expect); }, [&] { return tool_run(many, "", expect); },
          efficiency);
      if (failure.empty()) {
        const Sample sample = tool_run(alone, "", expect);
        failure = sample.failure;
        bound.a += sample.cost;
        bound.b = efficiency.b;
        bound.rounds = efficiency.rounds;
      }
    });
    if (!failure.empty()) return failure;
  }
  // T(n) against the least the runs allow, both shown beside the figure.
  Pair against_least;
  against_least.a.wall = efficiency.b.wall;
  against_least.b.wall = std::max(efficiency.a.wall / run.threads, bound.a.wall);
  against_least.rounds = efficiency.rounds;
  state.counters["ratio"] = against_least.wall_ratio();
  state.counters["cpu_ratio"] = efficiency.a.cpu > 0 ? efficiency.b.cpu / efficiency.a.cpu : 0;
  set_time_counters(state, "ratio", against_least);
  state.counters["efficiency"] = efficiency.a.wall / (efficiency.b.wall * run.threads);
  set_time_counters(state, "efficiency", efficiency);
  state.counters["bound_ratio"] = bound.wall_ratio();
  set_time_counters(state, "bound_ratio", bound);
  return {};
}

}  // namespace

void add_repeat_figures(const Setup& setup) {
  const std::string name = "suite_repeat";
  const int repeat = setup.plan.suite_repeat;
  const std::string label = "8  suite --repeat " + std::to_string(repeat);
  // T(n) against the least the test mix allows: n threads cannot beat T(1) / n, nor end before
  // the slowest test's runs, which never overlap each other, have run one after another.
  Figure figure{label + ": T(n) / max(T(1) / n, the slowest test's runs one after another)",
                name,
                "ratio",
                Goal::at_most(1.10),
                Unit::Ratio,
                "cpu_ratio"};
  const std::optional<unsigned> threads = repeat_threads(setup, figure);
  if (!threads || !name_scratch(figure)) {
    setup.figures->push_back(figure);
    return;
  }
  push_repeat_rows(setup, figure, label);

  const RepeatRun run{setup.programs, repeat, *threads};
  auto shared = std::make_shared<Shared<std::string>>();
  add_benchmark(setup, name, 1, [=](benchmark::State& state) {
    const Expect expect = passing_suite();
    const std::string* slowest =
        shared->get(state, [&] { return slowest_repeated_test(run, expect); });
    if (slowest == nullptr) return;
    if (const std::string failure = measure_repeat(state, run, *slowest, expect);
        !failure.empty()) {
      shared->fail(state, failure);
    }
  });
}

}  // namespace bench
