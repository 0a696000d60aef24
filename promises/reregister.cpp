// A re-registered agent is found: when an agent's descriptor comes to name a new session, by a
// rewrite in place or by a perch laid down anew, the new session's prompts are shown the agent's
// messages and the old session's are shown none.
#include <chrono>
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "hook_chain/contract.hpp"

namespace promises {
namespace {

constexpr const char* kAgent = "rereg-agent";
// The same length, so that a descriptor naming either has the same size.
constexpr const char* kOldSession = "session-old-7";
constexpr const char* kNewSession = "session-new-7";

// The old session's prompt comes first: one that still finds the agent would take its messages.
void old_session_shows_none(const fs::path& home, const std::vector<std::string>& bodies) {
  const HookOutput old = checked_hook_check(kReregisteredFound, home, kOldSession);
  for (const std::string& body : bodies) {
    keep(kReregisteredFound, !old.document() || !shows(old.context, body),
         std::string("a prompt of the old session \"") + kOldSession +
             "\", which the agent's info.json no longer names, was shown its message " +
             harness::show(body).text());
  }
}

void new_session_shows_all(const fs::path& home, const std::vector<std::string>& bodies,
                           std::string_view change) {
  const std::vector<std::string> contexts =
      contexts_until_quiet(kReregisteredFound, home, kNewSession, bodies);
  for (const std::string& body : bodies) {
    keep(kReregisteredFound, any_shows(contexts, body),
         std::string("after ") + std::string(change) + ", the new session \"" + kNewSession +
             "\" was never shown the agent's message " + harness::show(body).text());
  }
}

// The agent registered under the old session, whose prompt has been answered once, so that a
// tool that keeps what it looked up has it kept.
fs::path registered_and_seen(const fs::path& home) {
  const fs::path perch = create_agent(home, kAgent, kOldSession);
  const std::string first = unique_body("before the change");
  deliver_ok(kReregisteredFound, home, kAgent, "sender", first);
  const std::vector<std::string> bodies = {first};
  keep(kReregisteredFound,
       any_shows(contexts_until_quiet(kReregisteredFound, home, kOldSession, bodies), first),
       "the agent's own session was never shown its message before any change");
  return perch;
}

void reregistered_agent_found_after_rewrite() {
  const SandboxHome home = setup_home();
  const fs::path perch = registered_and_seen(home.path());
  const std::string pending = unique_body("pending at the change");
  deliver_ok(kReregisteredFound, home.path(), kAgent, "sender", pending);

  // Rewritten in place, one second past the old time, as an agent that restarts in a new
  // session writes it.
  const fs::path info = perch / contract::kInfoFile;
  const auto old_time = fs::last_write_time(info);
  write_step(info, info_json_text(kAgent, kNewSession));
  fs::last_write_time(info, old_time + std::chrono::seconds{1});

  const std::string after = unique_body("delivered after the change");
  deliver_ok(kReregisteredFound, home.path(), kAgent, "sender", after);
  old_session_shows_none(home.path(), {pending, after});
  new_session_shows_all(home.path(), {pending, after}, "info.json was rewritten in place");
}

void reregistered_agent_found_after_new_perch() {
  const SandboxHome home = setup_home();
  const fs::path perch = registered_and_seen(home.path());
  std::error_code error;
  fs::remove_all(perch, error);
  if (error) harness::fail("removing the perch " + harness::quoted(perch) + ": " + error.message());
  create_agent(home.path(), kAgent, kNewSession);

  const std::string after = unique_body("delivered to the new perch");
  deliver_ok(kReregisteredFound, home.path(), kAgent, "sender", after);
  old_session_shows_none(home.path(), {after});
  new_session_shows_all(home.path(), {after}, "the perch was removed and laid down again");
}

constexpr harness::TestCase kTests[] = {
    {"reregistered_agent_found_after_new_perch",
     promise_test<kReregisteredFound, reregistered_agent_found_after_new_perch>},
    {"reregistered_agent_found_after_rewrite",
     promise_test<kReregisteredFound, reregistered_agent_found_after_rewrite>},
};

}  // namespace

TestTable reregister_tests() {
  return kTests;
}

}  // namespace promises
