// Registration and the pair loop that most figures share.
#include "figures.hpp"

#include <algorithm>
#include <cmath>

namespace bench {

// Turns a benchmark body into a registered benchmark with a fixed number of rounds, and turns the
// summed costs of paired runs into the counters that the table reads. A body usually calls
// measure_pairs, which runs the pairs and sets the ratio counters, and these in turn set the mean
// times. Failures travel back as text, and the caller has to report them.
int Plan::rounds(int full) const {
  // At least one round is left however small the scale: 6 rounds at 0.05 give 0.3, which rounds to
  // 0 and is raised to 1.
  return std::max(1, static_cast<int>(std::lround(full * scale)));
}

benchmark::internal::Benchmark* add_benchmark(const Setup& setup, const std::string& name,
                                              int rounds,
                                              std::function<void(benchmark::State&)> body) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [body = std::move(body)](benchmark::State& state) {
                                        // A fixture step that fails mid-run stops the benchmark,
                                        // never the program.
                                        try {
                                          body(state);
                                        } catch (const std::exception& e) {
                                          state.SkipWithError(e.what());
                                        }
                                      })
      ->Iterations(rounds)
      ->Repetitions(setup.plan.repetitions)
      ->Unit(benchmark::kMillisecond);
}

void set_time_counters(benchmark::State& state, const std::string& figure, const Pair& totals) {
  // Without a finished pair there is no mean, and the divisions below would be by zero.
  if (totals.rounds == 0) return;
  state.counters[figure + "_a_ms"] = totals.a.wall * 1e3 / totals.rounds;
  state.counters[figure + "_b_ms"] = totals.b.wall * 1e3 / totals.rounds;
}

void set_ratio_counters(benchmark::State& state, const Pair& totals, const std::string& prefix) {
  state.counters[prefix + "ratio"] = totals.wall_ratio();
  state.counters[prefix + "cpu_ratio"] = totals.cpu_ratio();
  set_time_counters(state, prefix + "ratio", totals);
}

std::string measure_pairs(benchmark::State& state, const std::function<Sample()>& a,
                          const std::function<Sample()>& b, const std::string& prefix) {
  Pair warm_up, totals;
  // The warm-up goes into totals of its own, which are dropped. If it fails, the loop below ends
  // before it measures anything.
  std::string failure = interleave(1, a, b, warm_up);
  for (auto _ : state) {
    if (!failure.empty()) break;
    failure = interleave(1, a, b, totals);
  }
  if (failure.empty()) set_ratio_counters(state, totals, prefix);
  return failure;
}

}  // namespace bench
