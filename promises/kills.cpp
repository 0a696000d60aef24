// Nothing lost when a run is killed: the host kills a hook at its timeout and keeps nothing of
// its output, and an agent's deliver may be killed with its session.  Each command is killed
// again and again (SIGKILL; TerminateProcess on Windows) at delays drawn uniformly from zero to
// its median run time, measured just before, so that any window of a twentieth of a run is
// missed with a probability below 0.001 at the default count.  No tool can tell a kill after its
// last write from a clean exit, so a killed run's output counts as shown when it is one whole
// document that parses, and as not shown otherwise.
//
// The seed and every delay are printed; HOOK_CHAIN_PROMISES_SEED draws the same delays again and
// HOOK_CHAIN_PROMISES_KILLS sets the kills per command.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "hook_chain/contract.hpp"
#include "measured_runs.hpp"

namespace promises {
namespace {

constexpr std::uint64_t kDefaultKills = 135;
constexpr int kMeasuredRuns = 11;
constexpr const char* kRecipient = "victim";
constexpr const char* kSession = "sess-victim";

// The delays of one command's kills: uniform in [0, median], from a generator whose output is
// the same on every platform (std::mt19937_64 is; the standard distributions are not).
class KillDelays {
 public:
  KillDelays() {
    const auto given = number_setting(kSeedSetting);
    seed_ = given ? *given : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    kills_ = number_setting(kKillsSetting).value_or(kDefaultKills);
    engine_.seed(seed_);
    harness::log("kill seed: " + std::to_string(seed_) +
                 " (HOOK_CHAIN_PROMISES_SEED=" + std::to_string(seed_) +
                 " draws them again, as the same shares of the median measured then)");
  }
  std::uint64_t kills() const { return kills_; }
  std::chrono::nanoseconds next(Micros median) {
    const double unit = static_cast<double>(engine_() >> 11) / 9007199254740992.0;  // [0, 1)
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(unit * static_cast<double>(median.count()) * 1000.0));
  }

 private:
  std::uint64_t seed_ = 0;
  std::uint64_t kills_ = kDefaultKills;
  std::mt19937_64 engine_;
};

harness::Command deliver_command(const fs::path& home) {
  return promises::deliver_command(home, kRecipient, "sender");
}

harness::Command hook_check_command(const fs::path& home) {
  return hook_command(home, contract::kHookCheck, kSession);
}

// One hook-check's document as the host took it: only a whole document that parses counts.
struct Prompt {
  bool killed = false;
  bool counted = false;
  std::string context = {};
  std::string unescaped = {};  // the context with XML's escaping undone, once for every body
};

// A counted prompt's document with what finding a body in it needs.
Prompt counted_prompt(std::string context, bool killed = false) {
  Prompt prompt{.killed = killed, .counted = true, .context = std::move(context)};
  prompt.unescaped = xml_unescaped(prompt.context);
  return prompt;
}

// times_shown, from what the prompt has already undone.
std::size_t times_in(const Prompt& prompt, std::string_view body) {
  return std::max(count_occurrences(prompt.context, body),
                  count_occurrences(prompt.unescaped, body));
}

Prompt prompt_of(const harness::ProcessOutput& run) {
  if (!run.killed && run.exit_code != 0) return Prompt{.killed = run.killed};
  const HookOutput output = parse_hook_output(run.out.bytes, run.out.blank);
  if (!output.document()) return Prompt{.killed = run.killed};
  return counted_prompt(output.context, run.killed);
}

// A message sent, and whether its deliver was killed or exited 0.
struct Message {
  std::string body;
  bool killed = false;
  bool delivered = false;  // exited 0, not killed
};

// Delivers `body` unkilled; the message must be taken.
Message deliver(const fs::path& home, std::string body) {
  const TimedRun run = timed_run(deliver_command(home), body);
  const auto& out = run.outcome.output();
  keep(kNothingLostWhenKilled, out.exit_code == 0,
       "deliver refused a message an agent may send (exit code " + std::to_string(out.exit_code) +
           "); the sender saw on stderr:\n" + harness::show(out.err.bytes).text());
  return Message{.body = std::move(body), .delivered = true};
}

std::string delays_line(const std::vector<std::chrono::nanoseconds>& delays) {
  std::string line = "kill delays (us):";
  for (const auto d : delays) line += " " + std::to_string(d.count() / 1000);
  return line;
}

// Hook-checks, not killed, until one shows nothing (or as many as could each show one message).
void prompts_until_quiet(const fs::path& home, std::size_t most, std::vector<Prompt>& prompts) {
  for (std::size_t i = 0; i <= most; ++i) {
    const HookOutput output = checked_hook_check(kNothingLostWhenKilled, home, kSession);
    if (output.blank()) return;
    prompts.push_back(counted_prompt(output.context));
  }
}

// Every message a deliver took is shown by a counted document; none twice in one document; in
// two documents only if a hook-check was killed from the first of them on (it may have been
// killed after writing, before it could mark the message shown); a killed deliver's message is
// whole wherever a part of it shows.
void judge(const std::vector<Message>& messages, const std::vector<Prompt>& prompts) {
  for (const Message& message : messages) {
    std::vector<std::size_t> shown_in;
    for (std::size_t p = 0; p < prompts.size(); ++p) {
      if (!prompts[p].counted) continue;
      const std::size_t times = times_in(prompts[p], message.body);
      keep(kNothingLostWhenKilled, times <= 1,
           "one document showed a message " + std::to_string(times) +
               " times: " + harness::show(message.body).text());
      if (times == 1) shown_in.push_back(p);
      const std::string head =
          message.body.substr(0, message.body.find(' ', message.body.find('#')));
      keep(kNothingLostWhenKilled, times == 1 || times_in(prompts[p], head) == 0,
           "a message whose deliver was killed was shown cut short: the agent reads part of it "
           "as if it were all; the message began " +
               harness::show(head).text());
    }
    keep(kNothingLostWhenKilled, !message.delivered || !shown_in.empty(),
         "a message whose deliver exited 0 was never shown in a document the host kept, though "
         "hook-checks ran until one showed nothing: lost: " +
             harness::show(message.body).text());
    for (std::size_t k = 1; k < shown_in.size(); ++k) {
      bool killed_between = false;
      for (std::size_t p = shown_in[k - 1]; p < shown_in[k]; ++p)
        killed_between |= prompts[p].killed;
      keep(kNothingLostWhenKilled, killed_between,
           "a message was shown again by a later prompt though no hook-check was killed in "
           "between: the agent acts on it twice: " +
               harness::show(message.body).text());
    }
  }
}

// The median run time of `command`, each run preceded by `before` (which lays down what the run
// works on) and handed to `after`.
template <class Before, class After>
Micros measured_median(const harness::Command& command, std::string_view input, Before before,
                       After after) {
  std::vector<Micros> times;
  for (int i = 0; i < kMeasuredRuns; ++i) {
    before();
    const TimedRun run = timed_run(command, input);
    times.push_back(run.took);
    after(run);
  }
  return median(times);
}

void killed_hook_check_loses_nothing() {
  const SandboxHome home = setup_home();
  create_agent(home.path(), kRecipient, kSession);
  KillDelays delays;
  std::vector<Message> messages;
  std::vector<Prompt> prompts;
  const std::string document = prompt_document(kSession);
  const harness::Command check = hook_check_command(home.path());
  const Micros typical = measured_median(
      check, document,
      [&] { messages.push_back(deliver(home.path(), unique_body("measured, shown"))); },
      [&](const TimedRun& run) { prompts.push_back(prompt_of(run.outcome.output())); });
  harness::log("hook-check's median run time with a message pending: " + millis(typical));

  std::vector<std::chrono::nanoseconds> drawn;
  std::uint64_t killed = 0;
  for (std::uint64_t k = 0; k < delays.kills(); ++k) {
    messages.push_back(deliver(home.path(), unique_body("pending at a kill")));
    drawn.push_back(delays.next(typical));
    const TimedRun run = timed_run(check, document, drawn.back());
    prompts.push_back(prompt_of(run.outcome.output()));
    killed += prompts.back().killed ? 1 : 0;
  }
  harness::log(delays_line(drawn));
  harness::log(std::to_string(killed) + " of " + std::to_string(delays.kills()) +
               " hook-checks killed before they ended");
  prompts_until_quiet(home.path(), messages.size(), prompts);
  judge(messages, prompts);
}

void killed_deliver_loses_nothing() {
  const SandboxHome home = setup_home();
  create_agent(home.path(), kRecipient, kSession);
  KillDelays delays;
  std::vector<Message> messages;
  // A body long enough that a deliver killed while it reads, or writes, it could keep a part; of
  // digits, which no body's first letter is, so that finding a body tries few places.
  std::string filler(16 * 1024, '0');
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>('0' + i % 10);
  const harness::Command send = deliver_command(home.path());
  const Micros typical = measured_median(
      send, unique_body("measured deliver") + " " + filler, [] {}, [&](const TimedRun&) {});
  harness::log("deliver's median run time: " + millis(typical));

  std::vector<std::chrono::nanoseconds> drawn;
  std::uint64_t killed = 0;
  for (std::uint64_t k = 0; k < delays.kills(); ++k) {
    Message message{.body = unique_body("killed deliver") + " " + filler + " end"};
    drawn.push_back(delays.next(typical));
    const TimedRun run = timed_run(send, message.body, drawn.back());
    const harness::ProcessOutput& out = run.outcome.output();
    message.killed = out.killed;
    message.delivered = !out.killed && out.exit_code == 0;
    killed += out.killed ? 1 : 0;
    messages.push_back(std::move(message));
  }
  harness::log(delays_line(drawn));
  harness::log(std::to_string(killed) + " of " + std::to_string(delays.kills()) +
               " delivers killed before they ended");
  std::vector<Prompt> prompts;
  prompts_until_quiet(home.path(), messages.size() + kMeasuredRuns, prompts);
  judge(messages, prompts);
}

constexpr harness::TestCase kTests[] = {
    {"killed_deliver_loses_nothing",
     promise_test<kNothingLostWhenKilled, killed_deliver_loses_nothing>},
    {"killed_hook_check_loses_nothing",
     promise_test<kNothingLostWhenKilled, killed_hook_check_loses_nothing>},
};

}  // namespace

TestTable kill_tests() {
  return kTests;
}

}  // namespace promises
