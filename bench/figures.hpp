// What every group of figures needs to register its benchmarks: the programs under measurement,
// how much to measure, the machine, and the table the figures go into.  Each *_bench.cpp file
// adds one group.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.hpp"
#include "measure.hpp"
#include "table.hpp"

namespace bench {

struct Programs {
  std::filesystem::path kiv;       // the reference kiv, linked as the suite's users link it
  std::filesystem::path empty;     // a program that does nothing, linked the same way
  std::filesystem::path suite;     // hook_chain
  std::filesystem::path promises;  // hook_chain_promises
};

struct Plan {
  int repetitions = 5;
  double scale = 1.0;      // rounds per repetition, as a share of the full count
  int suite_repeat = 200;  // the --repeat of the parallel-efficiency figure
  int rounds(int full) const;
};

struct Setup {
  Programs programs;
  Plan plan;
  Cores cores;
  std::vector<Figure>* figures = nullptr;
};

// A fixture built on a benchmark's first repetition and kept for the rest, and the first failure
// of any repetition, after which the remaining ones stop at once.
template <typename Fixture>
class Shared {
 public:
  // The fixture, built by `build` the first time; nullptr (and the benchmark skipped with the
  // reason) when it cannot be built or an earlier repetition failed.
  Fixture* get(benchmark::State& state, const std::function<Fixture()>& build) {
    if (!failure_.empty()) {
      state.SkipWithError(failure_.c_str());
      return nullptr;
    }
    if (!fixture_) {
      try {
        fixture_.emplace(build());
      } catch (const std::exception& e) {
        fail(state, std::string("building the fixture failed: ") + e.what());
        return nullptr;
      }
    }
    return &*fixture_;
  }

  // Stops this repetition and every later one with `why`.
  void fail(benchmark::State& state, std::string why) {
    failure_ = std::move(why);
    state.SkipWithError(failure_.c_str());
  }

 private:
  std::optional<Fixture> fixture_;
  std::string failure_;
};

// Registers `body` as benchmark `name`: `rounds` iterations a repetition, the plan's repetitions.
benchmark::internal::Benchmark* add_benchmark(const Setup& setup, const std::string& name,
                                              int rounds,
                                              std::function<void(benchmark::State&)> body);

// The common shape of a figure: `a` against `b`, one interleaved pair an iteration, after one
// uncounted run of each.  Sets the counters of set_ratio_counters, or returns the first failure
// (and sets nothing).
std::string measure_pairs(benchmark::State& state, const std::function<Sample()>& a,
                          const std::function<Sample()>& b, const std::string& prefix = "");

// The mean wall times of one run of each side, which the table shows beside figure `figure`.
void set_time_counters(benchmark::State& state, const std::string& figure, const Pair& totals);

// Sets `prefix`ratio and `prefix`cpu_ratio from `totals`, and their time counters.
void set_ratio_counters(benchmark::State& state, const Pair& totals,
                        const std::string& prefix = "");

void add_tool_run_figures(const Setup& setup);
void add_suite_figures(const Setup& setup);
void add_hook_path_figures(const Setup& setup);
void add_lookup_figures(const Setup& setup);
void add_huge_input_figures(const Setup& setup);
void add_drain_figures(const Setup& setup);
void add_deliver_figures(const Setup& setup);
void add_repeat_figures(const Setup& setup);
void add_promises_figures(const Setup& setup);

}  // namespace bench
