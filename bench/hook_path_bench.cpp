// Figures: what a hook costs on every path a session takes, against the start of the empty
// program given the same document.  A listening agent with nothing pending; a session that is no
// agent's, in kiveries of 1 and of 1,000 agents; a home with no kivery at all.  None of these is a
// fault, so a hook that writes anything to stderr on them has failed its run.
//
// kiv answers a miss from its record of the perches, each trusted while a stat of its descriptor
// finds it as it was, so the runs after the first measure a miss answered so: a stat per perch,
// whether or not the session was seen before.  Beside it, the first prompt after a perch's
// info.json was rewritten (that perch read again), and a lookup with no record at all (the first
// in a data root, and once a minute), which reads every perch.
#include <chrono>
#include <memory>
#include <thread>

#include "figures.hpp"
#include "fixtures.hpp"

namespace bench {

namespace {

// What is done before every run, unmeasured.
enum class Before {
  nothing,
  rewrite_perch,  // one perch's info.json rewritten in place, a different perch each run
  remove_record,  // the record of perches removed
};

struct HookPath {
  const char* key;
  const char* label;
  int agents;  // -1: no kivery
  bool agents_session;
  Before before = Before::nothing;
  Goal goal = Goal::at_most(1.3);
};

const HookPath kPaths[] = {
    {"agent", "listening agent, nothing pending", 1, true},
    {"stranger_1", "no agent's session, kivery of 1", 1, false},
    // The record holds only while every perch's info.json is as it was: one stat a perch.
    {"stranger_1000", "no agent's session, kivery of 1,000", 1000, false, Before::nothing,
     Goal::at_most(3.0)},
    {"no_kivery", "home with no kivery", -1, false},
    // The stats, and every perch changed in the last 100 ms read again (this path changes one
    // before every run, so as many as its runs changed within that time; an agent's restart
    // changes one), and the record rewritten.
    {"first_miss_1000", "no agent's session, kivery of 1,000, a perch's info.json rewritten", 1000,
     false, Before::rewrite_perch, Goal::at_most(5.0)},
    // One open and one read a perch, and the record written.
    {"no_record_1000", "no agent's session, kivery of 1,000, no record of its perches", 1000, false,
     Before::remove_record, Goal::none()},
};

struct Hook {
  const char* name;
  Expect::Out out;  // hook-check may print blanks with nothing to hand over; hook-idle nothing
};

constexpr std::chrono::milliseconds kSettle{2100};

constexpr Hook kHooks[] = {{"hook-check", Expect::Out::Blank}, {"hook-idle", Expect::Out::Empty}};

}  // namespace

void add_hook_path_figures(const Setup& setup) {
  for (const Hook& hook : kHooks) {
    for (const HookPath& path : kPaths) {
      const std::string name = std::string(hook.name) + "/" + path.key;
      setup.figures->push_back(
          {std::string("3  ") + hook.name + ", " + path.label + " / empty program", name, "ratio",
           path.goal, Unit::Ratio, "cpu_ratio"});
      const Programs programs = setup.programs;
      auto shared = std::make_shared<Shared<Home>>();
      add_benchmark(setup, name, setup.plan.rounds(200), [=](benchmark::State& state) {
        const Home* home = shared->get(state, [&] {
          Home built(programs.kiv);
          if (path.agents > 0) built.add_agents(path.agents);
          // A miss is recorded only once the kivery's times are older than the file system's
          // granularity (up to 2 s where it keeps whole seconds): the kivery just laid down is
          // left to settle, or the first runs measured would read every perch.
          if (path.agents > 0 && !path.agents_session) std::this_thread::sleep_for(kSettle);
          return built;
        });
        if (home == nullptr) return;
        const std::string session = path.agents_session ? session_id(0) : "bench-no-agent";
        const std::string document = std::string(hook.name) == "hook-idle"
                                         ? hook_idle_document(session)
                                         : hook_check_document(session);
        const harness::Command command = home->kiv({hook.name}, session);
        const harness::Command empty{programs.empty, {}, {}};
        Expect quiet_hook;
        quiet_hook.out = hook.out;
        Expect quiet_empty;
        quiet_empty.out = Expect::Out::Empty;
        quiet_empty.ignores_input = true;
        const fs::path misses = home->path() / ".zel" / ".session-misses";
        int rewritten = 0;
        const std::string failure = measure_pairs(
            state,
            [&] {
              if (path.before == Before::remove_record) remove_tree(misses);
              if (path.before == Before::rewrite_perch) {
                const int n = rewritten++ % path.agents;
                home->add_agent(agent_id(n), session_id(n));
              }
              return tool_run(command, document, quiet_hook);
            },
            [&] { return tool_run(empty, document, quiet_empty); });
        if (!failure.empty()) shared->fail(state, failure);
      });
    }
  }
}

}  // namespace bench
