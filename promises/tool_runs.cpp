// The tool's three commands run as the host runs them, each leaving its transcript in the test's
// output; and hook-check's stdout read as the host reads it.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "harness/capture.hpp"
#include "harness/diagnose.hpp"
#include "harness/fs.hpp"
#include "harness/text.hpp"
#include "harness/transcript.hpp"
#include "hook_chain/contract.hpp"
#include "kiv_bin.hpp"

namespace promises {

using harness::quoted;

// The dropped count goes along with the kept bytes, since the kept bytes alone cannot tell a cut
// stream from a short one.
harness::Shown shown_out(const ToolRun& run) {
  return harness::show(run.out, run.out_dropped);
}

harness::Shown shown_err(const ToolRun& run) {
  return harness::show(run.err, run.err_dropped);
}

// A predicate for the caller's sentence, as in "hook-check exited with code 3". The signal is
// looked at first, and the exit code is given only when the signal is 0.
std::string how_it_ended(const ToolRun& run) {
  if (run.signal != 0) return "was " + harness::describe_signal(run.signal);
  return "exited with code " + std::to_string(run.exit_code);
}

std::string stderr_said(const ToolRun& run) {
  if (run.err.empty()) return "nothing on stderr";
  return "stderr:\n" + shown_err(run).text();
}

// The command every run starts from: both home variables name the same directory, and the data
// root is derived from it, so the tool works inside the test's home. It has no arguments yet; the
// callers add them.
harness::Command tool_command(const fs::path& home) {
  const std::string home_text = harness::path_to_utf8(home);
  harness::Command command{
      path_from_utf8(kKivBin),
      {},
      {{std::string(contract::kHomeVariable), home_text},
       {std::string(contract::kUserProfileVariable), home_text},
       {std::string(contract::kZelHomeVariable), harness::path_to_utf8(data_root_of(home))}},
  };
  // A suite started from inside a host session inherits one; only a hook is given one.
  command.unset.emplace_back(contract::kSessionVariable);
  return command;
}

// The variables that run_tool has logged with each run. The array is static, so the returned span
// stays valid after the call.
std::span<const std::string_view> tool_variables() {
  static constexpr std::string_view kNames[] = {
      contract::kHomeVariable, contract::kUserProfileVariable, contract::kZelHomeVariable,
      contract::kSessionVariable};
  return kNames;
}

namespace {

// The initialiser is positional and must follow the order of ToolRun's fields; exit code and
// signal stand side by side, and swapping them could well go unnoticed by the compiler.
ToolRun tool_run_of(const harness::ProcessOutput& output) {
  return ToolRun{output.out.bytes, output.err.bytes, output.exit_code,     output.signal,
                 output.out.total, output.out.blank, output.out.dropped(), output.err.dropped()};
}

}  // namespace

[[noreturn]] void fail_timed_out(const harness::Command& command,
                                 const harness::ProcessOutput& partial) {
  const auto bound = harness::tool_timeout();
  const std::string name = command.args.empty() ? "the tool" : command.args.front();
  // Two different ends share this stage. If output was still held, the message tells how the tool
  // ended and what was held past the bound; otherwise the tool itself did not finish in time.
  if (const std::string held = harness::describe_held_output(partial); !held.empty()) {
    harness::fail(name + " " + harness::describe_end(partial) + ", but " + held + " past the " +
                  harness::format_seconds(bound) + " s bound; the host would still be waiting");
  }
  harness::fail(name + " did not finish within " + harness::format_seconds(bound) +
                " s; the host would have killed it and kept nothing of its output");
}

// Returns the run whatever its exit code, which is for the callers to judge; only a run that could
// not be started, fed, waited on or finished in time fails here.
ToolRun run_tool(const harness::Command& command, std::string_view input, std::size_t kept_bytes) {
  const auto bound = harness::tool_timeout();
  harness::RunBounds bounds;
  bounds.timeout = bound;
  bounds.kept_bytes = kept_bytes;
  auto outcome = harness::run_process(command, input, bounds);
  // Logged before the outcome is looked at, so that a run which fails the test below has left its
  // transcript too.
  harness::log_run(command, input, outcome, tool_variables());
  if (outcome.ok()) return tool_run_of(outcome.output());
  const harness::RunError& error = outcome.error();
  const std::string name = command.args.empty() ? "the tool" : command.args.front();
  // No case has a break: each relies on fail_setup and fail_timed_out not returning, or control
  // would run on into the next case.
  switch (error.stage) {
    case harness::RunStage::Spawn:
      harness::log("KIV_BIN " + quoted(command.program) + " " +
                   harness::describe_program_path(command.program));
      harness::fail_setup(harness::Error{error.description}, "failed to spawn " + name);
    case harness::RunStage::Write:
      // A tool may end, or close stdin, before taking all of its input: it is judged on what
      // it returned, the same on every run.
      if (harness::input_closed_by_child(error)) return tool_run_of(error.partial);
      harness::fail_setup(harness::Error{error.description});
    case harness::RunStage::Wait:
      harness::fail_setup(harness::Error{error.description}, "failed to wait on " + name);
    case harness::RunStage::TimedOut:
      fail_timed_out(command, error.partial);
  }
  harness::fail("unknown end of a tool run");
}

// The subcommand goes in first because failure messages take args.front() as the name of the run.
harness::Command hook_command(const fs::path& home, std::string_view subcommand,
                              std::optional<std::string_view> session) {
  harness::Command command = tool_command(home);
  command.args.emplace_back(subcommand);
  // Without a session the variable stays unset. With one, its name stands in both unset and env,
  // so this counts on env prevailing.
  if (session) command.env.emplace_back(contract::kSessionVariable, *session);
  return command;
}

harness::Command deliver_command(const fs::path& home, std::string_view recipient,
                                 std::string_view sender) {
  harness::Command command = tool_command(home);
  command.args = {std::string(contract::kDeliver), std::string(recipient), std::string(sender)};
  return command;
}

ToolRun run_hook_with(const fs::path& home, std::string_view subcommand, std::string_view input,
                      std::optional<std::string_view> session) {
  const bool check = subcommand == contract::kHookCheck;
  return run_tool(hook_command(home, subcommand, session), input,
                  check ? kHookOutputBytes : harness::kKeptStreamBytes);
}

// Built through the JSON library so that quotes and backslashes in an id are escaped; dump throws
// if the id is not valid UTF-8.
std::string prompt_document(std::string_view session_id) {
  nlohmann::ordered_json document;
  document[std::string(contract::kSessionIdKey)] = session_id;
  return document.dump();
}

std::string stop_document(std::string_view session_id) {
  nlohmann::ordered_json document;
  document[std::string(contract::kSessionIdKey)] = session_id;
  document[std::string(contract::kHookEventNameKey)] = contract::kStopEvent;
  return document.dump();
}

// The session id reaches the tool twice, in the document on stdin and in the environment variable,
// and both must be the same.
ToolRun run_hook_check(const fs::path& home, std::string_view session_id) {
  return run_hook_with(home, contract::kHookCheck, prompt_document(session_id), session_id);
}

ToolRun run_hook_idle(const fs::path& home, std::string_view session_id) {
  return run_hook_with(home, contract::kHookIdle, stop_document(session_id), session_id);
}

ToolRun run_deliver(const fs::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view body) {
  return run_tool(deliver_command(home, recipient, sender), body);
}

void deliver_ok(const Promise& promise, const fs::path& home, std::string_view recipient,
                std::string_view sender, std::string_view body) {
  const ToolRun run = run_deliver(home, recipient, sender, body);
  if (run.exit_code != 0) {
    broken(promise, "deliver " + std::string(recipient) + " " + std::string(sender) +
                        " refused a message an agent may send: it " + how_it_ended(run) + "; " +
                        stderr_said(run));
  }
}

// A cut document is refused before parsing, since it would otherwise be reported as JSON the tool
// had got wrong. With 300 bytes printed and 100 kept, the message gives both numbers.
HookOutput hook_output(const ToolRun& run) {
  if (run.out_dropped > 0) {
    harness::fail("hook-check printed " + std::to_string(run.out_total) + " bytes, more than the " +
                  std::to_string(run.out.size()) +
                  " the suite keeps of a prompt's output, so its document cannot be read whole");
  }
  return parse_hook_output(run.out, run.out_blank);
}

// The exit code is judged first, so a failed run is reported as such and not as unreadable output.
// Blank output is returned like any other, for the caller to test.
HookOutput checked_hook_check(const Promise& promise, const fs::path& home,
                              std::string_view session_id) {
  const ToolRun run = run_hook_check(home, session_id);
  if (run.exit_code != 0) {
    broken(promise, "hook-check " + how_it_ended(run) +
                        " instead of exiting 0: the host shows the agent an error instead of "
                        "its prompt; " +
                        stderr_said(run));
  }
  HookOutput output = hook_output(run);
  if (output.unparsable()) {
    broken(promise, "the host cannot read hook-check's output: " + output.problem + "; stdout:\n" +
                        shown_out(run).text());
  }
  return output;
}

// Runs hook-check until it prints nothing, every body has been shown, or a context shows no new
// one. Each further round needs a newly seen body, so a tool that repeats itself cannot keep the
// loop going. With three bodies, two shown by the first check and the third by the second, it
// returns two contexts and makes no third call. With no bodies it checks once.
std::vector<std::string> contexts_until_quiet(const Promise& promise, const fs::path& home,
                                              std::string_view session_id,
                                              std::span<const std::string> bodies) {
  std::vector<std::string> contexts;
  std::vector<bool> seen(bodies.size(), false);
  for (;;) {
    const HookOutput output = checked_hook_check(promise, home, session_id);
    if (output.blank()) return contexts;
    bool progress = false;
    const ContextView view(output.context);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // Bodies already seen do not count as progress. Two equal bodies are both marked by one
      // context that shows them.
      if (!seen[i] && view.shows(bodies[i])) seen[i] = progress = true;
    }
    // Kept before the stop test, so that the context which ends the loop is returned too, even one
    // that showed nothing new.
    contexts.push_back(output.context);
    if (!progress || std::find(seen.begin(), seen.end(), false) == seen.end()) return contexts;
  }
}

// The body must be shown by a single context; parts spread over several do not count. No contexts
// gives false.
bool any_shows(std::span<const std::string> contexts, std::string_view body) {
  return std::any_of(contexts.begin(), contexts.end(),
                     [&](const std::string& context) { return shows(context, body); });
}

}  // namespace promises
