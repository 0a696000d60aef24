// Nothing lost beside a deliver: delivers run while hook-checks run for the same agent, as agents
// send while their recipient's prompts come.  Once every deliver has ended, hook-checks run one
// at a time until one shows nothing; across all their documents each message whose deliver
// succeeded is shown exactly once, and before each of those last prompts .has-messages is there
// whenever that prompt's hook-check then shows a message (a host may look at it first).
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "groups.hpp"
#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "hook_chain/contract.hpp"
#include "measured_runs.hpp"

namespace promises {
namespace {

constexpr const char* kRecipient = "racer";
constexpr const char* kSession = "sess-racer";
constexpr int kSenders = 2;
constexpr int kDeliversEach = 12;

struct Sent {
  std::string body;
  int exit_code = -1;
};

// What the racing runs returned, gathered from their threads.
struct Race {
  std::vector<Sent> sent;                     // by sender, then in order
  std::vector<harness::ProcessOutput> hooks;  // every hook-check run while delivers ran
};

harness::Command deliver_command(const fs::path& home, int sender) {
  return promises::deliver_command(home, kRecipient, "sender-" + std::to_string(sender));
}

harness::Command hook_check_command(const fs::path& home) {
  return hook_command(home, contract::kHookCheck, kSession);
}

// The tool's runs from helper threads: those never end the test (only its own thread may), so a
// run that could not complete is kept as an error and reported once they are all joined.
Race race(const fs::path& home) {
  Race result;
  result.sent.resize(kSenders * kDeliversEach);
  for (auto& sent : result.sent) sent.body = unique_body("sent beside a prompt");
  std::atomic<int> senders_left{kSenders};
  std::mutex mutex;
  std::vector<std::string> errors;
  const auto note = [&](const harness::RunOutcome& outcome) {
    if (outcome.ok() || harness::input_closed_by_child(outcome.error())) return true;
    std::lock_guard lock(mutex);
    errors.push_back(outcome.error().description);
    return false;
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kDeliversEach; ++i) {
        Sent& sent = result.sent[static_cast<std::size_t>(s * kDeliversEach + i)];
        const auto outcome =
            harness::run_process(deliver_command(home, s), sent.body, harness::tool_timeout());
        if (note(outcome)) {
          sent.exit_code =
              outcome.ok() ? outcome.output().exit_code : outcome.error().partial.exit_code;
        }
      }
      --senders_left;
    });
  }
  threads.emplace_back([&] {
    const std::string document = prompt_document(kSession);
    do {
      auto outcome = harness::run_process(
          hook_check_command(home), document,
          harness::RunBounds{.timeout = harness::tool_timeout(), .kept_bytes = kHookOutputBytes});
      if (note(outcome)) {
        result.hooks.push_back(outcome.ok() ? std::move(outcome.output())
                                            : std::move(outcome.error().partial));
      }
    } while (senders_left > 0);
  });
  for (auto& thread : threads) thread.join();
  if (!errors.empty()) harness::fail("a tool run beside others could not complete: " + errors[0]);
  return result;
}

// The additionalContext of a hook-check that ran beside delivers, which must be one the host can
// read.
std::string context_of(const harness::ProcessOutput& run) {
  if (run.exit_code != 0) {
    broken(kNothingLostBesideDeliver,
           "a hook-check run while delivers ran exited with code " + std::to_string(run.exit_code) +
               " instead of 0: the host shows an error, and what it printed is lost; stderr:\n" +
               harness::show(run.err.bytes, run.err.dropped()).text());
  }
  const HookOutput output = parse_hook_output(run.out.bytes, run.out.blank);
  keep(kNothingLostBesideDeliver, !output.unparsable(),
       "a hook-check run while delivers ran printed what the host cannot read (" + output.problem +
           "), so what it showed is lost; stdout:\n" +
           harness::show(run.out.bytes, run.out.dropped()).text());
  return output.context;
}

void deliver_beside_hook_check_loses_nothing() {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), kRecipient, kSession);
  const Race raced = race(home.path());
  std::vector<std::string> contexts;
  for (const auto& run : raced.hooks) contexts.push_back(context_of(run));
  harness::log(std::to_string(raced.sent.size()) + " delivers ran beside " +
               std::to_string(raced.hooks.size()) + " hook-checks for " + kRecipient);

  // Then the prompts that come once every deliver has ended, one at a time.
  const fs::path flag = perch / contract::kHasMessagesFlag;
  for (std::size_t prompt = 0; prompt <= raced.sent.size(); ++prompt) {
    std::error_code ec;
    const bool flagged = fs::exists(flag, ec);
    const HookOutput output = checked_hook_check(kNothingLostBesideDeliver, home.path(), kSession);
    if (output.blank()) break;
    for (const Sent& sent : raced.sent) {
      keep(kNothingLostBesideDeliver, flagged || !shows(output.context, sent.body),
           "before a prompt whose hook-check then showed a message, " +
               std::string(contract::kHasMessagesFlag) +
               " was missing: a host that looks at it first would not have run the hook, and " +
               "the message would have waited unseen: " + harness::show(sent.body).text());
    }
    contexts.push_back(output.context);
  }

  for (const Sent& sent : raced.sent) {
    if (sent.exit_code != 0) {
      harness::log("a deliver refused its message (exit code " + std::to_string(sent.exit_code) +
                   "): not counted");
      continue;
    }
    std::size_t shown = 0;
    for (const auto& context : contexts) shown += times_shown(context, sent.body);
    keep(
        kNothingLostBesideDeliver, shown != 0,
        "a message whose deliver exited 0 while hook-checks ran was never shown to its agent, "
        "in any of " +
            std::to_string(contexts.size()) +
            " documents: the sender believes it arrived; lost: " + harness::show(sent.body).text());
    keep(kNothingLostBesideDeliver, shown == 1,
         "a message delivered while hook-checks ran was shown " + std::to_string(shown) +
             " times: the agent acts on it again each time: " + harness::show(sent.body).text());
  }
}

constexpr harness::TestCase kTests[] = {
    // Its thread, two senders and a prompter, each with its tool; three tools' pipes at once.
    {"deliver_beside_hook_check_loses_nothing",
     promise_test<kNothingLostBesideDeliver, deliver_beside_hook_check_loses_nothing>, false,
     harness::TestNeeds{.tasks = 7, .descriptors = 3 * 8}},
};

}  // namespace

TestTable concurrency_tests() {
  return kTests;
}

}  // namespace promises
