// The promises suite's whole run against the reference kiv, as CI runs it on two cores: two test
// threads pinned to CPUs 0 and 1.  Its lock test alone holds a spool for 20 s, so the figure is
// dominated by it; the goal is the bound CI's steps are planned with.
#include <memory>

#include "figures.hpp"

namespace bench {

void add_promises_figures(const Setup& setup) {
  const std::string name = "promises_suite";
  Figure figure{"9  promises suite, 2 threads on CPUs 0 and 1: wall time", name, "seconds",
                Goal::at_most(60), Unit::Seconds};
  if (setup.cores.logical < 2) figure.not_applicable = "one logical processor; the run needs two";
  setup.figures->push_back(figure);
  const Programs programs = setup.programs;
  add_benchmark(setup, name, 1, [programs](benchmark::State& state) {
    harness::Command command{"/usr/bin/taskset",
                             {"-c", "0,1", programs.promises.string()},
                             {{"HOOK_CHAIN_TEST_THREADS", "2"}}};
    command.unset = {"HOOK_CHAIN_REPEAT"};
    Expect expect;
    expect.check = [](const harness::ProcessOutput& output) -> std::string {
      if (output.out.bytes.find("test result: ok") == std::string::npos) {
        return "the promises suite printed no \"test result: ok\":\n" + output.out.bytes;
      }
      return {};
    };
    double wall = 0;
    int rounds = 0;
    for (auto _ : state) {
      const Sample sample = tool_run(command, "", expect);
      if (!sample.ok()) return state.SkipWithError(sample.failure.c_str());
      wall += sample.cost.wall;
      ++rounds;
    }
    state.counters["seconds"] = wall / rounds;
  });
}

}  // namespace bench
