// Figure: what the harness adds to a tool run.  One run_process of the empty program, exactly as
// the suite runs a tool (the document on stdin, both outputs drained, the suite's default bound),
// against posix_spawn + waitpid of the same program with the same three pipes and nothing else.
// The same run without a bound is shown beside it, since the bounded wait works differently (it
// blocks on a pidfd, or polls where the system has none).
#include "figures.hpp"
#include "fixtures.hpp"

namespace bench {

namespace {

// The bound the suite puts on a tool run unless told otherwise (the host's own hook timeout).
constexpr std::chrono::milliseconds kSuiteToolBound{std::chrono::seconds{60}};

}  // namespace

void add_tool_run_figures(const Setup& setup) {
  const std::string name = "tool_run";
  setup.figures->push_back({"1  tool run: harness run_process / bare posix_spawn", name, "ratio",
                            Goal::at_most(1.10), Unit::Ratio, "cpu_ratio"});
  setup.figures->push_back({"1  tool run without a bound / bare posix_spawn", name,
                            "unbounded_ratio", Goal::none(), Unit::Ratio, "unbounded_cpu_ratio"});
  const Programs programs = setup.programs;
  add_benchmark(setup, name, setup.plan.rounds(300), [programs](benchmark::State& state) {
    const harness::Command command{programs.empty, {}, {}};
    const std::string document = hook_check_document("bench-session");
    Expect expect;
    expect.out = Expect::Out::Empty;
    expect.ignores_input = true;
    auto harness_run = [&](std::chrono::milliseconds bound) {
      return [&, bound] { return tool_run(command, document, expect, bound); };
    };
    auto bare = [&] { return bare_spawn(programs.empty, document); };
    Pair bounded, unbounded;
    std::string failure = interleave(1, harness_run(kSuiteToolBound), bare, bounded);
    bounded = {};
    for (auto _ : state) {
      if (!failure.empty()) break;
      failure = interleave(1, harness_run(kSuiteToolBound), bare, bounded);
      if (failure.empty()) failure = interleave(1, harness_run(kNoBound), bare, unbounded);
    }
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    set_ratio_counters(state, bounded);
    set_ratio_counters(state, unbounded, "unbounded_");
  });
}

}  // namespace bench
