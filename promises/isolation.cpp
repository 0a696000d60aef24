// Each message reaches only its agent: among agents whose session ids and kiv ids share
// prefixes, created in either order, a message for one is never shown to another, and one
// agent's hooks never change another's perch.
#include <algorithm>
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/checks.hpp"
#include "hook_chain/contract.hpp"

namespace promises {
namespace {

struct Agent {
  const char* kiv_id;
  const char* session_id;
};

// Each id a prefix or an extension of another's, and one session id another agent's kiv id.
constexpr Agent kNeighbours[] = {
    {"iso", "sess-1"},    {"iso-a", "sess-10"}, {"iso-ab", "sess-1-0"},
    {"isoa", "sess-100"}, {"sess-1", "iso"},
};

// A session no agent has, a prefix of every agent's.
constexpr const char* kStraySession = "sess";

// What each agent is sent: a deliver, an inbox file and a spool row, bodies unique to it.
std::vector<std::string> send_to(const fs::path& home, const Agent& agent) {
  const fs::path perch = perch_of(home, agent.kiv_id);
  std::vector<std::string> bodies = {unique_body(std::string("delivered to ") + agent.kiv_id),
                                     unique_body(std::string("inbox of ") + agent.kiv_id),
                                     unique_body(std::string("spool of ") + agent.kiv_id)};
  deliver_ok(kOnlyItsAgent, home, agent.kiv_id, "sender", bodies[0]);
  write_inbox_message(perch, "sender", bodies[1]);
  add_spool_message(perch, "sender", bodies[2]);
  return bodies;
}

// In one sandbox, agents laid down in `order`: each is shown its own messages and no other's.
void check_agents_in_order(const std::vector<Agent>& order) {
  const SandboxHome home = setup_home();
  for (const Agent& agent : order) create_agent(home.path(), agent.kiv_id, agent.session_id);
  std::vector<std::vector<std::string>> sent;
  for (const Agent& agent : order) sent.push_back(send_to(home.path(), agent));

  const HookOutput stray = checked_hook_check(kOnlyItsAgent, home.path(), kStraySession);
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const std::string& body : sent[i]) {
      keep(kOnlyItsAgent, !stray.document() || !shows(stray.context, body),
           std::string("a prompt of session \"") + kStraySession +
               "\", which is no agent's, was shown a message for " + order[i].kiv_id + ": " +
               harness::show(body).text());
    }
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::vector<std::string> contexts =
        contexts_until_quiet(kOnlyItsAgent, home.path(), order[i].session_id, sent[i]);
    for (const std::string& body : sent[i]) {
      keep(kOnlyItsAgent, any_shows(contexts, body),
           std::string("agent ") + order[i].kiv_id + " (session \"" + order[i].session_id +
               "\") was never shown its message " + harness::show(body).text());
    }
    for (std::size_t j = 0; j < order.size(); ++j) {
      if (j == i) continue;
      for (const std::string& body : sent[j]) {
        keep(kOnlyItsAgent, !any_shows(contexts, body),
             std::string("agent ") + order[i].kiv_id + " (session \"" + order[i].session_id +
                 "\") was shown a message meant for " + order[j].kiv_id + ": " +
                 harness::show(body).text());
      }
    }
  }
}

void messages_reach_only_their_agent() {
  std::vector<Agent> order(std::begin(kNeighbours), std::end(kNeighbours));
  check_agents_in_order(order);
  std::reverse(order.begin(), order.end());
  check_agents_in_order(order);
}

// Every perch but `own`'s, entry by entry.  The kivery's own files (the session cache and the
// like) belong to no perch and are left out too.
TreeSnapshot other_perches(const fs::path& home, std::string_view own) {
  const fs::path kivery = kivery_of(home);
  return snapshot_tree(kivery, [&](std::string_view name) {
    if (name.find('/') != std::string_view::npos) return false;
    return name == own || !fs::is_directory(kivery / path_from_utf8(name));
  });
}

void hooks_leave_other_perches_alone() {
  const SandboxHome home = setup_home();
  for (const Agent& agent : kNeighbours) {
    create_agent(home.path(), agent.kiv_id, agent.session_id);
  }
  for (const Agent& agent : kNeighbours) {
    send_to(home.path(), agent);
    write_sentinel(perch_of(home.path(), agent.kiv_id), contract::kIdleReadyFlag);
  }
  for (const Agent& agent : kNeighbours) {
    const TreeSnapshot before = other_perches(home.path(), agent.kiv_id);
    run_hook_check(home.path(), agent.session_id);
    run_hook_idle(home.path(), agent.session_id);
    run_hook_check(home.path(), agent.session_id);
    const std::string changes = tree_changes(before, other_perches(home.path(), agent.kiv_id));
    keep(kOnlyItsAgent, changes.empty(),
         std::string("the hooks of agent ") + agent.kiv_id + " (session \"" + agent.session_id +
             "\") changed other agents' perches, which their own prompts then find changed:\n" +
             changes);
  }
}

constexpr harness::TestCase kTests[] = {
    {"hooks_leave_other_perches_alone",
     promise_test<kOnlyItsAgent, hooks_leave_other_perches_alone>},
    {"messages_reach_only_their_agent",
     promise_test<kOnlyItsAgent, messages_reach_only_their_agent>},
};

}  // namespace

TestTable isolation_tests() {
  return kTests;
}

}  // namespace promises
