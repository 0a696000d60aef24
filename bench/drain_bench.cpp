// Figure: how one hook-check's cost grows with what it hands over.  1, 100 and 10,000 pending
// messages, half spool rows and half inbox files, each count in a perch of its own, laid down
// afresh before every run; the cost per message is (t(n) - t(1)) / (n - 1).
#include <array>
#include <memory>

#include "figures.hpp"
#include "fixtures.hpp"

namespace bench {

namespace {

constexpr std::array<int, 3> kCounts = {1, 100, 10000};
constexpr const char* kMarker = "bench-drain-message";

struct DrainFixture {
  Home home;
  std::array<fs::path, kCounts.size()> spools;  // a pristine spool for each count, copied in
};

std::string agent_for(std::size_t i) {
  return agent_id(static_cast<int>(i));
}

// The perch for count `i` as it was before any hook-check: the spool gets the larger half.
void lay_down(const DrainFixture& fixture, std::size_t i) {
  const fs::path perch = fixture.home.perch(agent_for(i));
  remove_tree(perch);
  fixture.home.add_agent(agent_for(i), session_id(static_cast<int>(i)));
  fs::copy_file(fixture.spools[i], perch / "spool.db");
  write_inbox(perch, kCounts[i] / 2, kMarker);
  write_text(perch / ".has-messages", "");
}

}  // namespace

void add_drain_figures(const Setup& setup) {
  const std::string name = "drain";
  setup.figures->push_back({"5  hook-check drain: cost per message at 10,000 / at 100", name,
                            "ratio", Goal::at_most(1.5), Unit::Ratio, "cpu_ratio"});
  setup.figures->push_back({"5  hook-check drain: cost per message at 100", name, "us_100",
                            Goal::none(), Unit::Microseconds});
  setup.figures->push_back({"5  hook-check drain: cost per message at 10,000", name, "us_10000",
                            Goal::none(), Unit::Microseconds});
  const Programs programs = setup.programs;
  auto shared = std::make_shared<Shared<DrainFixture>>();
  add_benchmark(setup, name, setup.plan.rounds(6), [=](benchmark::State& state) {
    DrainFixture* fixture = shared->get(state, [&] {
      DrainFixture built{Home(programs.kiv), {}};
      const fs::path templates = built.home.path() / "spools";
      fs::create_directories(templates);
      for (std::size_t i = 0; i < kCounts.size(); ++i) {
        built.spools[i] = templates / (std::to_string(kCounts[i]) + ".db");
        write_spool(built.spools[i], kCounts[i] - kCounts[i] / 2, kMarker);
      }
      return built;
    });
    if (fixture == nullptr) return;

    auto drain = [&](std::size_t i) {
      lay_down(*fixture, i);
      const std::string session = session_id(static_cast<int>(i));
      Expect expect;
      expect.check = [i](const harness::ProcessOutput& output) -> std::string {
        const std::size_t shown = occurrences(output.out.bytes, kMarker);
        if (shown == static_cast<std::size_t>(kCounts[i])) return {};
        std::string why = "hook-check showed " + std::to_string(shown) + " of " +
                          std::to_string(kCounts[i]) + " pending messages";
        if (output.out.dropped() > 0) {
          why += " in the " + std::to_string(output.out.bytes.size()) + " of " +
                 std::to_string(output.out.total) + " bytes of output the harness kept";
        }
        return why;
      };
      return tool_run(fixture->home.kiv({"hook-check"}, session), hook_check_document(session),
                      expect);
    };

    // The small drains take a few milliseconds and differ by one, so they run several times a
    // round, interleaved, for the difference to stand out of the noise.
    constexpr int kSmallRunsPerRound = 8;
    std::array<Cost, kCounts.size()> totals{};
    std::array<int, kCounts.size()> runs{};
    std::string failure;
    auto add = [&](std::size_t i, bool counted) {
      if (!failure.empty()) return;
      const Sample sample = drain(i);
      failure = sample.failure;
      if (counted && sample.ok()) {
        totals[i] += sample.cost;
        ++runs[i];
      }
    };
    for (std::size_t i = 0; i < kCounts.size(); ++i) add(i, false);  // warms the session cache
    for (auto _ : state) {
      for (int k = 0; k < kSmallRunsPerRound; ++k) {
        add(0, true);
        add(1, true);
      }
      add(2, true);
      if (!failure.empty()) break;
    }
    if (!failure.empty()) return shared->fail(state, failure);
    auto per_message = [&](std::size_t i, double Cost::*part) {
      return (totals[i].*part / runs[i] - totals[0].*part / runs[0]) / (kCounts[i] - 1);
    };
    state.counters["us_100"] = per_message(1, &Cost::wall) * 1e6;
    state.counters["us_10000"] = per_message(2, &Cost::wall) * 1e6;
    state.counters["ratio"] = per_message(2, &Cost::wall) / per_message(1, &Cost::wall);
    state.counters["cpu_ratio"] = per_message(2, &Cost::cpu) / per_message(1, &Cost::cpu);
  });
}

}  // namespace bench
