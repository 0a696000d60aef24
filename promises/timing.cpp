// A hook that does not hold the prompt: the host waits for hook-check before every prompt and for
// hook-idle at every stop, so with nothing pending both must be quick, among one agent and among
// a thousand.  Each is timed while no other test runs, side by side with an empty program built
// and linked as the tool is, and fails when its median exceeds the larger of 250 ms and 100
// times the empty program's (a slow machine or an emulator moves the bound with it;
// HOOK_CHAIN_PROMISES_HOOK_BUDGET_MS sets it outright).  And a spool that another process holds
// locked must not hold the prompt either: hook-check ends within 10 s, and what was pending is
// shown exactly once across the prompts during and after the lock.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "groups.hpp"
#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/transcript.hpp"
#include "hook_chain/contract.hpp"
#include "measured_runs.hpp"

namespace promises {
namespace {

using std::chrono::milliseconds;

constexpr int kSamples = 21;
constexpr milliseconds kLeastBound{250};
constexpr int kEmptyProgramTimes = 100;
constexpr const char* kSession = "sess-quick";
constexpr const char* kKivId = "quick";

// The bound on a hook's median: the setting, else the larger of 250 ms and 100 empty programs.
Micros hook_bound(Micros empty) {
  if (const auto ms = number_setting(kHookBudgetSetting)) {
    return std::chrono::duration_cast<Micros>(milliseconds(*ms));
  }
  return std::max<Micros>(kLeastBound, empty * kEmptyProgramTimes);
}

// `subcommand` for the agent, and the empty program, run in turn `kSamples` times each with the
// same document on stdin; their medians.
struct Medians {
  Micros hook;
  Micros empty;
};

Medians side_by_side(const fs::path& home, std::string_view subcommand,
                     const std::string& document) {
  harness::Command hook = tool_command(home);
  hook.args = {std::string(subcommand)};
  hook.env.emplace_back(contract::kSessionVariable, kSession);
  const harness::Command empty{path_from_utf8(kEmptyProgram), {}, {}};
  (void)timed_run(hook, document);  // the first run may lay down what later ones read
  std::vector<Micros> hook_times, empty_times;
  for (int i = 0; i < kSamples; ++i) {
    const TimedRun run = timed_run(hook, document);
    keep(kPromptNotHeld, run.outcome.output().exit_code == 0,
         std::string(subcommand) + " exited with code " +
             std::to_string(run.outcome.output().exit_code) +
             " instead of 0 with nothing pending: the host shows an error at every prompt");
    hook_times.push_back(run.took);
    empty_times.push_back(timed_run(empty, document).took);
  }
  return {median(hook_times), median(empty_times)};
}

void hooks_quick_among(std::size_t agents) {
  const SandboxHome home = setup_home();
  for (std::size_t i = 1; i < agents; ++i) {
    const std::string n = std::to_string(i);
    create_agent(home.path(), "agent-" + n, "sess-agent-" + n);
  }
  create_agent(home.path(), kKivId, kSession);
  struct Hook {
    std::string_view subcommand;
    std::string document;
  };
  const Hook hooks[] = {{contract::kHookCheck, prompt_document(kSession)},
                        {contract::kHookIdle, stop_document(kSession)}};
  for (const Hook& h : hooks) {
    const Medians m = side_by_side(home.path(), h.subcommand, h.document);
    const Micros bound = hook_bound(m.empty);
    const double ratio = m.empty.count() > 0 ? static_cast<double>(m.hook.count()) /
                                                   static_cast<double>(m.empty.count())
                                             : 0.0;
    const std::string figures =
        std::string(h.subcommand) + " among " + std::to_string(agents) +
        (agents == 1 ? " agent" : " agents") + ", nothing pending: median " + millis(m.hook) +
        " over " + std::to_string(kSamples) + " runs, " + std::to_string(ratio).substr(0, 5) +
        " times the empty program's " + millis(m.empty) + "; bound " + millis(bound);
    harness::log(figures);
    keep(kPromptNotHeld, m.hook <= bound,
         figures + ": the host waits that long before every prompt reaches the agent");
  }
}

void hooks_quick_among_1_agent() {
  hooks_quick_among(1);
}

void hooks_quick_among_1000_agents() {
  hooks_quick_among(1000);
}

constexpr milliseconds kLockedBound{10'000};
constexpr int kLockSeconds = 20;

// The other process, holding spool.db locked from when it reports so until it ends.
class SpoolLocker {
 public:
  SpoolLocker(const fs::path& spool, const fs::path& ready)
      : command_{path_from_utf8(kSpoolLocker),
                 {harness::path_to_utf8(spool), harness::path_to_utf8(ready),
                  std::to_string(kLockSeconds)},
                 {}},
        thread_([this] {
          outcome_.emplace(harness::run_process(command_, "", milliseconds{60'000}));
          ended_ = true;
        }) {}
  // The locker's run always ends (it holds the lock for a bounded time, and the run is bounded):
  // waiting for it here keeps a failed test from leaving its thread behind.
  ~SpoolLocker() { join(); }
  SpoolLocker(const SpoolLocker&) = delete;
  SpoolLocker& operator=(const SpoolLocker&) = delete;

  // Waits until the lock is taken; a locker that ends first fails the test with what it said.
  void wait_until_locked(const fs::path& ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!harness::path_exists(ready)) {
      if (ended_ || std::chrono::steady_clock::now() > give_up) {
        join();
        harness::fail_setup(
            harness::Error{outcome_ && outcome_->ok() ? outcome_->output().err.bytes
                                                      : std::string("did not start")},
            "another process could not lock spool.db");
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  harness::Command command_;
  std::optional<harness::RunOutcome> outcome_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void locked_spool_does_not_hold_prompt() {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), kKivId, kSession);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(unique_body("delivered before the lock"));
    deliver_ok(kPromptNotHeld, home.path(), kKivId, "sender", bodies.back());
    bodies.push_back(unique_body("in the spool before the lock"));
    add_spool_message(perch, "sender", bodies.back());
  }
  const fs::path ready = home.path() / "locked";
  SpoolLocker locker(perch / contract::kSpoolFile, ready);
  locker.wait_until_locked(ready);

  harness::Command check = tool_command(home.path());
  check.args = {std::string(contract::kHookCheck)};
  check.env.emplace_back(contract::kSessionVariable, kSession);
  const std::string document = prompt_document(kSession);
  const auto outcome = harness::run_process(
      check, document, harness::RunBounds{.timeout = kLockedBound, .kept_bytes = kHookOutputBytes});
  harness::log_run(check, document, outcome, tool_variables());
  keep(kPromptNotHeld, outcome.ok() || outcome.error().stage != harness::RunStage::TimedOut,
       "while another process held spool.db locked, hook-check had not ended after 10 s: the "
       "host holds the agent's prompt until it does, or kills it and keeps nothing");
  keep(kPromptNotHeld, outcome.ok() && outcome.output().exit_code == 0,
       "while another process held spool.db locked, hook-check did not exit 0: the host shows "
       "an error instead of the prompt");
  const auto& out = outcome.output();
  const HookOutput during = parse_hook_output(out.out.bytes, out.out.blank);
  keep(kPromptNotHeld, !during.unparsable(),
       "while another process held spool.db locked, hook-check printed what the host cannot "
       "read: " +
           during.problem);
  std::vector<std::string> contexts = {during.context};

  locker.join();
  for (std::size_t i = 0; i <= bodies.size(); ++i) {
    const HookOutput after = checked_hook_check(kPromptNotHeld, home.path(), kSession);
    if (after.blank()) break;
    contexts.push_back(after.context);
  }
  for (const std::string& body : bodies) {
    std::size_t shown = 0;
    for (const auto& context : contexts) shown += times_shown(context, body);
    keep(kPromptNotHeld, shown == 1,
         "a message pending before another process locked spool.db for " +
             std::to_string(kLockSeconds) + " s was shown " + std::to_string(shown) +
             " times across the prompts during and after the lock, instead of once: " +
             harness::show(body).text());
  }
}

constexpr harness::TestCase kTests[] = {
    {"hooks_quick_among_1000_agents", promise_test<kPromptNotHeld, hooks_quick_among_1000_agents>,
     true},
    {"hooks_quick_among_1_agent", promise_test<kPromptNotHeld, hooks_quick_among_1_agent>, true},
    // Its thread, the locker's thread and process, and one tool; two runs' pipes.
    {"locked_spool_does_not_hold_prompt",
     promise_test<kPromptNotHeld, locked_spool_does_not_hold_prompt>, false,
     harness::TestNeeds{.tasks = 4, .descriptors = 2 * 8}},
};

}  // namespace

TestTable timing_tests() {
  return kTests;
}

}  // namespace promises
