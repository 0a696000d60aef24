// hook_bench: what the suite and the tool cost, as ratios of two things measured side by side in
// one run, and one table of every figure against its goal.
//
//   hook_bench [--quick] [--repetitions N] [Google Benchmark flags]
//
// --quick measures a quarter of the rounds (and --repeat 50 instead of 200) for slow machines;
// --repetitions sets how many repetitions each figure's median is taken over (default 5).
// --benchmark_filter=REGEX runs some figures only.  The exit status is 1 when a run failed (its
// figure is then not measured), 2 for a bad command line, else 0, whether or not goals are met.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "build_paths.hpp"
#include "figures.hpp"
#include "table.hpp"

namespace {

void print_usage() {
  std::cout << "usage: hook_bench [--quick] [--repetitions N] [--benchmark_filter=REGEX] ...\n"
               "  --quick          a quarter of the rounds, and --repeat 50 for the suite\n"
               "  --repetitions N  repetitions per figure (default 5; the figure is their median)\n"
               "  Google Benchmark's own --benchmark_* flags are accepted too.\n";
}

// Reads this program's own options, left in argv by benchmark::Initialize.  False on an error.
bool parse_plan(int argc, char** argv, bench::Plan& plan) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      plan.scale = 0.25;
      plan.suite_repeat = 50;
    } else if (arg == "--repetitions" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 1000) {
        std::cerr << "hook_bench: --repetitions takes a number from 1 to 1000\n";
        return false;
      }
      plan.repetitions = static_cast<int>(n);
    } else {
      std::cerr << "hook_bench: unknown argument: " << arg << '\n';
      print_usage();
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A child that ends before it has read its input must give a failed write, not kill the
  // benchmark (the bare spawn baseline writes without the harness's own guard).
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv, print_usage);
  bench::Plan plan;
  if (!parse_plan(argc, argv, plan)) return 2;

  std::vector<bench::Figure> figures;
  bench::Setup setup{
      {kReferenceKiv, kEmptyProgram, kSuite, kPromisesSuite}, plan, bench::count_cores(), &figures};
  bench::add_tool_run_figures(setup);
  bench::add_suite_figures(setup);
  bench::add_hook_path_figures(setup);
  bench::add_lookup_figures(setup);
  bench::add_drain_figures(setup);
  bench::add_deliver_figures(setup);
  bench::add_huge_input_figures(setup);
  bench::add_repeat_figures(setup);
  bench::add_promises_figures(setup);

  bench::TableReporter reporter(std::move(figures), std::cout, std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Fixtures live in the registered benchmarks; this removes them (and any mount) now.
  benchmark::ClearRegisteredBenchmarks();
  benchmark::Shutdown();
  return reporter.any_failed() ? 1 : 0;
}
