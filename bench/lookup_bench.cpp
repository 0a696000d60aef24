// Figures of the session lookup: a warm session cache among 10,000 agents against one agent, the
// cold lookup (no cache) against the warm one, and a hook-check that must read an 80,000-entry
// cache and an 80,000-key hook document.
#include <memory>

#include "figures.hpp"
#include "fixtures.hpp"
#include "harness/fs.hpp"

namespace bench {

namespace {

constexpr int kManyAgents = 10000;
constexpr int kHugeEntries = 80000;
constexpr std::chrono::milliseconds kHugeBound{5000};  // ten times the goal

// A home of `agents` agents whose cache names every one of them.
struct CachedKivery {
  Home home;
  std::string cache;
  CachedKivery(const fs::path& kiv, int agents) : home(kiv) {
    home.add_agents(agents);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int n = 0; n < agents; ++n) entries.emplace_back(session_id(n), agent_id(n));
    cache = session_cache(entries);
    write_session_cache(home, cache);
  }
};

struct LookupFixture {
  CachedKivery many, one;
};

struct HugeFixture {
  Home huge, plain;
  std::string cache;
};

Expect nothing_pending() {
  Expect expect;
  expect.out = Expect::Out::Blank;
  return expect;
}

// A warm lookup must find the cache it was given and leave it as it is: if kiv rewrites it, the
// benchmark's cache is not one kiv trusts and "warm" would measure a scan.
std::string check_cache_kept(const CachedKivery& kivery) {
  auto now = harness::read_file(kivery.home.kivery() / ".session-cache");
  if (!now.ok() || now.value() != kivery.cache) {
    return "kiv rewrote the session cache the benchmark laid down, so it did not trust it; "
           "the benchmark's cache format must follow kiv's";
  }
  return {};
}

}  // namespace

void add_lookup_figures(const Setup& setup) {
  const std::string name = "lookup";
  setup.figures->push_back({"4  hook-check, warm cache: 10,000 agents / 1 agent", name, "ratio",
                            Goal::at_most(1.1), Unit::Ratio, "cpu_ratio"});
  setup.figures->push_back({"4  hook-check, 10,000 agents: cold lookup / warm", name, "cold_ratio",
                            Goal::none(), Unit::Ratio, "cold_cpu_ratio"});
  const Programs programs = setup.programs;
  auto shared = std::make_shared<Shared<LookupFixture>>();
  add_benchmark(setup, name, setup.plan.rounds(60), [=](benchmark::State& state) {
    LookupFixture* fixture = shared->get(state, [&] {
      return LookupFixture{CachedKivery(programs.kiv, kManyAgents), CachedKivery(programs.kiv, 1)};
    });
    if (fixture == nullptr) return;
    const CachedKivery& many = fixture->many;
    // The last agent in name order: a lookup that scans in that order reads every perch.
    const std::string last = session_id(kManyAgents - 1);
    const harness::Command many_check = many.home.kiv({"hook-check"}, last);
    const std::string many_document = hook_check_document(last);
    const harness::Command one_check = fixture->one.home.kiv({"hook-check"}, session_id(0));
    const std::string one_document = hook_check_document(session_id(0));
    const Expect expect = nothing_pending();

    auto warm_many = [&] { return tool_run(many_check, many_document, expect); };
    auto warm_one = [&] { return tool_run(one_check, one_document, expect); };
    auto cold_many = [&]() -> Sample {
      remove_tree(many.home.kivery() / ".session-cache");
      Sample sample = tool_run(many_check, many_document, expect);
      write_session_cache(many.home, many.cache);
      return sample;
    };

    Pair warm, cold;
    std::string failure = interleave(1, warm_many, warm_one, warm);
    if (failure.empty()) failure = check_cache_kept(many);
    if (failure.empty()) failure = check_cache_kept(fixture->one);
    warm = {};
    int round = 0;
    for (auto _ : state) {
      if (!failure.empty()) break;
      failure = interleave(1, warm_many, warm_one, warm);
      // The cold lookup reads every perch; a few pairs a repetition show it well enough.
      if (failure.empty() && round++ % 6 == 0) failure = interleave(1, cold_many, warm_many, cold);
    }
    if (!failure.empty()) return shared->fail(state, failure);
    set_ratio_counters(state, warm);
    set_ratio_counters(state, cold, "cold_");
  });
}

void add_huge_input_figures(const Setup& setup) {
  const std::string name = "huge_inputs";
  const std::string label = "7  hook-check, 80,000-entry cache and 80,000-key document";
  setup.figures->push_back({label, name, "seconds", Goal::at_most(0.5), Unit::Seconds});
  setup.figures->push_back(
      {label + " / plain", name, "ratio", Goal::none(), Unit::Ratio, "cpu_ratio"});
  const Programs programs = setup.programs;
  auto shared = std::make_shared<Shared<HugeFixture>>();
  add_benchmark(setup, name, setup.plan.rounds(12), [=](benchmark::State& state) {
    // The asked-for session comes last in the cache and in the document.
    const std::string session = session_id(kHugeEntries - 1);
    HugeFixture* fixture = shared->get(state, [&] {
      HugeFixture built{Home(programs.kiv), Home(programs.kiv), {}};
      built.huge.add_agent(agent_id(0), session);
      std::vector<std::pair<std::string, std::string>> entries;
      for (int n = 0; n + 1 < kHugeEntries; ++n) entries.emplace_back(session_id(n), agent_id(n));
      entries.emplace_back(session, agent_id(0));
      built.cache = session_cache(entries);
      write_session_cache(built.huge, built.cache);
      built.plain.add_agent(agent_id(0), session_id(0));
      write_session_cache(built.plain, session_cache({{session_id(0), agent_id(0)}}));
      return built;
    });
    if (fixture == nullptr) return;
    const harness::Command huge_check = fixture->huge.kiv({"hook-check"}, session);
    const std::string huge_document = hook_check_document(session, kHugeEntries - 1);
    const harness::Command plain_check = fixture->plain.kiv({"hook-check"}, session_id(0));
    const std::string plain_document = hook_check_document(session_id(0));
    const Expect expect = nothing_pending();

    Pair totals;
    std::string failure;
    int rounds = 0;
    for (auto _ : state) {
      // Whatever kiv did to the cache, each run starts from the same one.
      write_session_cache(fixture->huge, fixture->cache);
      failure = interleave(
          1, [&] { return tool_run(huge_check, huge_document, expect, kHugeBound); },
          [&] { return tool_run(plain_check, plain_document, expect); }, totals);
      if (!failure.empty()) break;
      ++rounds;
    }
    if (!failure.empty()) return shared->fail(state, failure);
    state.counters["seconds"] = totals.a.wall / rounds;
    set_ratio_counters(state, totals);
  });
}

}  // namespace bench
