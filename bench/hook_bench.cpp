// What a hook costs the host on every prompt: `kiv hook-check` with nothing pending, run as a child
// process exactly as the host runs it, beside an empty program started the same way.  Each
// benchmark reports `ratio_to_empty`, its time over the empty program's time measured in the same
// run, so that the figure means the same on a fast and a slow machine.
//
//   hook_bench                      all benchmarks
//   hook_bench --benchmark_filter=Agents   the kivery-size series only
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"

namespace {
namespace fs = std::filesystem;

// A home holding `agents` listening agents; the session of agent 0 is the one the hook asks for.
struct Kivery {
  harness::TempDir home = std::move(harness::TempDir::create()).value();

  explicit Kivery(int agents) {
    for (int i = 0; i < agents; ++i) {
      const std::string id = "agent-" + std::to_string(i);
      const fs::path perch = home.path() / ".zel" / "kivery" / id;
      (void)harness::create_dirs(perch / "inbox");
      nlohmann::ordered_json info;
      info["kiv_id"] = id;
      info["session_id"] = "session-" + std::to_string(i);
      (void)harness::write_file(perch / "info.json", info.dump());
    }
  }

  harness::Command hook_check() const {
    const std::string h = harness::path_to_utf8(home.path());
    return {KIV_PATH,
            {"hook-check"},
            {{"HOME", h}, {"ZEL_HOME", h + "/.zel"}, {"KIV_SESSION_ID", "session-0"}}};
  }
};

double seconds_per_run(const harness::Command& command, std::string_view input, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    auto outcome = harness::run_process(command, input);
    if (!outcome.ok()) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

// Runs the hook once per iteration and, in the same loop, the empty program, so both see the same
// machine load; the ratio is what the counters report.
void measure_against_empty(benchmark::State& state, const harness::Command& hook) {
  const harness::Command empty{EMPTY_PROGRAM, {}, {}};
  const std::string document = R"({"session_id":"session-0"})";
  (void)harness::run_process(hook, document);  // warm the session cache and the page cache
  double hook_total = 0, empty_total = 0;
  for (auto _ : state) {
    hook_total += seconds_per_run(hook, document, 1);
    empty_total += seconds_per_run(empty, "", 1);
  }
  state.counters["hook_us"] = benchmark::Counter(hook_total * 1e6 / state.iterations());
  state.counters["empty_us"] = benchmark::Counter(empty_total * 1e6 / state.iterations());
  state.counters["ratio_to_empty"] =
      benchmark::Counter(empty_total > 0 ? hook_total / empty_total : 0);
}

void BM_HookCheckNothingPending(benchmark::State& state) {
  const Kivery kivery(1);
  measure_against_empty(state, kivery.hook_check());
}
BENCHMARK(BM_HookCheckNothingPending)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// With a warm cache the lookup reads one descriptor, so the cost stays flat as agents are added.
void BM_HookCheckWarmCacheAgents(benchmark::State& state) {
  const Kivery kivery(static_cast<int>(state.range(0)));
  measure_against_empty(state, kivery.hook_check());
}
BENCHMARK(BM_HookCheckWarmCacheAgents)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
