// Figures of the suite itself: its wall time with default threads against its critical path (the
// longest single test run alone) and against one thread, and the parallel efficiency of repeated
// runs with TMPDIR on a tmpfs.  Every run must pass every test in silence.
#include <algorithm>
#include <memory>
#include <sstream>

#include "bench/figures.hpp"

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
  Figure critical{"2  suite: default threads / critical path (longest test alone)",
                  name,
                  "ratio",
                  Goal::at_most(1.3),
                  Unit::Ratio,
                  "cpu_ratio"};
  if (setup.cores.physical < 4) {
    critical.not_applicable = std::to_string(setup.cores.physical) +
                              " physical cores; the goal is for a machine with at least 4";
  }
  setup.figures->push_back(critical);
  setup.figures->push_back({"2  suite: default threads / --test-threads 1", name, "serial_ratio",
                            Goal::none(), Unit::Ratio, "serial_cpu_ratio"});

  const Programs programs = setup.programs;
  auto shared = std::make_shared<Shared<std::vector<std::string>>>();
  add_benchmark(setup, name, setup.plan.rounds(8), [programs, shared](benchmark::State& state) {
    const auto* names = shared->get(state, [&] { return test_names(programs); });
    if (names == nullptr) return;
    const Expect expect = passing_suite();
    const harness::Command whole = suite_command(programs, {});
    const harness::Command serial = suite_command(programs, {"--test-threads", "1"});

    // The critical path of one round: every test alone, the slowest of them.
    auto longest_alone = [&]() -> Sample {
      Sample longest;
      for (const std::string& test : *names) {
        const Sample alone = tool_run(suite_command(programs, {"--exact", test}), "", expect);
        if (!alone.ok()) return alone;
        if (alone.cost.wall > longest.cost.wall) longest = alone;
      }
      return longest;
    };
    auto run = [&](const harness::Command& command) { return tool_run(command, "", expect); };

    Pair to_critical, to_serial;
    std::string failure;
    for (auto _ : state) {
      const Sample a = run(whole);
      const Sample b = a.ok() ? longest_alone() : a;
      const Sample c = b.ok() ? run(serial) : b;
      if (!c.ok()) {
        failure = c.failure;
        break;
      }
      to_critical.a += a.cost;
      to_critical.b += b.cost;
      to_serial.a += a.cost;
      to_serial.b += c.cost;
      ++to_critical.rounds;
      ++to_serial.rounds;
    }
    if (!failure.empty()) return shared->fail(state, failure);
    set_ratio_counters(state, to_critical);
    set_ratio_counters(state, to_serial, "serial_");
  });
}

void add_repeat_figures(const Setup& setup) {
  const std::string name = "suite_repeat";
  const unsigned threads = std::min(setup.cores.logical, setup.cores.physical);
  const int repeat = setup.plan.suite_repeat;
  const std::string label = "8  suite --repeat " + std::to_string(repeat);
  Figure figure{label + " efficiency: T(1) / (T(n) * n), n = " + std::to_string(threads),
                name,
                "efficiency",
                Goal::at_least(0.7),
                Unit::Ratio,
                "cpu_ratio"};
  if (!has_repeat_option(setup.programs)) {
    figure.skipped = "the suite has no --repeat";
    setup.figures->push_back(figure);
    return;
  }
  std::shared_ptr<Scratch> scratch;
  try {
    scratch = std::make_shared<Scratch>(Scratch::create());
  } catch (const std::exception& e) {
    figure.skipped = std::string("no TMPDIR for the suite: ") + e.what();
    setup.figures->push_back(figure);
    return;
  }
  figure.label += ", TMPDIR on " + scratch->file_system();
  if (scratch->file_system() != "tmpfs") {
    figure.not_applicable = "TMPDIR is on " + scratch->file_system() + " (" + scratch->how() +
                            "); the goal is for a tmpfs";
  }
  setup.figures->push_back(figure);
  // Two repetitions of one test never overlap, so no run can beat the slowest test's repetitions
  // one after another; this shows how close the n-thread run comes to that.
  setup.figures->push_back({label + ": the slowest test's runs alone / T(n)", name, "bound_ratio",
                            Goal::none(), Unit::Ratio});

  const Programs programs = setup.programs;
  auto command = [=](int times, unsigned n, std::vector<std::string> selection) {
    std::vector<std::string> args = {"--repeat", std::to_string(times), "--test-threads",
                                     std::to_string(n)};
    args.insert(args.end(), selection.begin(), selection.end());
    harness::Command c = suite_command(programs, std::move(args));
    c.env.emplace_back("TMPDIR", scratch->path().string());
    return c;
  };
  auto shared = std::make_shared<Shared<std::string>>();
  add_benchmark(setup, name, 1, [=](benchmark::State& state) {
    const Expect expect = passing_suite();
    // The slowest test, found once from a tenth of the repetitions of each.
    const std::string* slowest = shared->get(state, [&] {
      std::string found;
      double longest = -1;
      for (const std::string& test : test_names(programs)) {
        const Sample sample =
            tool_run(command(std::max(1, repeat / 10), 1, {"--exact", test}), "", expect);
        if (!sample.ok()) throw std::runtime_error(sample.failure);
        if (sample.cost.wall > longest) longest = sample.cost.wall, found = test;
      }
      return found;
    });
    if (slowest == nullptr) return;
    const harness::Command one = command(repeat, 1, {}), many = command(repeat, threads, {});
    const harness::Command alone = command(repeat, 1, {"--exact", *slowest});
    Pair efficiency, bound;
    std::string failure;
    for (auto _ : state) {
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
      if (!failure.empty()) break;
    }
    if (!failure.empty()) return shared->fail(state, failure);
    state.counters["efficiency"] = efficiency.a.wall / (efficiency.b.wall * threads);
    state.counters["cpu_ratio"] = efficiency.cpu_ratio();
    set_time_counters(state, "efficiency", efficiency);
    state.counters["bound_ratio"] = bound.wall_ratio();
    set_time_counters(state, "bound_ratio", bound);
  });
}

}  // namespace bench
