// Any host document: a prompt's hook gets whatever the host writes on its stdin, and whatever
// that is, it exits 0 and loses nothing; the agent KIV_SESSION_ID names is shown its messages
// then or at its next good prompt, and no other agent is shown them.
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/checks.hpp"

namespace promises {
namespace {

// This session id goes to the hook apart from the document, so the agent stays named even when the
// document names no session or cannot be parsed.
constexpr const char* kAgent = "host-agent";
constexpr const char* kSession = "test-session-host-1";
constexpr const char* kNeighbour = "host-neighbour";
constexpr const char* kNeighbourSession = "test-session-host-2";

// An object of `keys` keys, the session's the last of them.
std::string many_keys(std::size_t keys) {
  // With keys = 3 this gives {"k0":1,"k1":1,"session_id":"test-session-host-1"}; 0 and 1 both give
  // the session's key alone.
  std::string text = "{";
  for (std::size_t i = 0; i + 1 < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + "1,";
  return text + "\"session_id\":\"" + kSession + "\"}";
}

struct HostDocument {
  // Completes "hook-check given ..." in the failure messages, so it reads as a noun phrase.
  const char* name;
  std::string text;
};

// Some of these are not valid JSON, the others are valid but mostly without a usable session_id:
// the array holds the right id but is no object, and only the 80,000-key object names the session
// properly, after 79,999 other keys.
std::vector<HostDocument> odd_documents() {
  return {
      {"an empty input", ""},
      {"text that is not JSON", "this is not JSON {"},
      {"a JSON array", "[\"session_id\",\"" + std::string(kSession) + "\"]"},
      {"a document without session_id", "{\"prompt\":\"hello\",\"cwd\":\"/tmp\"}"},
      {"a session_id that is a number", "{\"session_id\":42}"},
      {"a session_id that is null", "{\"session_id\":null}"},
      {"a document of 80,000 keys", many_keys(80000)},
      {"arrays nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']')},
      {"bytes that are not UTF-8", "{\"session_id\":\"\xFF\xFE\xC0\"}"},
  };
}

// Each document gets a sandbox of its own, so what one leaves behind cannot hide or cause a
// failure with the next. Both agents have a message pending before the odd prompt, so a leak can
// show in either direction.
void odd_host_document(const HostDocument& document) {
  const SandboxHome home = setup_home();
  create_agent(home.path(), kAgent, kSession);
  create_agent(home.path(), kNeighbour, kNeighbourSession);
  const std::string mine = unique_body("for the agent");
  const std::string theirs = unique_body("for the neighbour");
  deliver_ok(kAnyHostDocument, home.path(), kAgent, "sender", mine);
  deliver_ok(kAnyHostDocument, home.path(), kNeighbour, "sender", theirs);

  const ToolRun odd = run_hook_with(home.path(), "hook-check", document.text, kSession);
  keep(kAnyHostDocument, odd.exit_code == 0,
       std::string("hook-check given ") + document.name + " " + how_it_ended(odd) +
           ": the host shows the agent an error; " + stderr_said(odd));
  const HookOutput output = hook_output(odd);
  // Blank output passes here: the message may still come at a later prompt, which the last check
  // settles.
  keep(kAnyHostDocument, !output.unparsable(),
       std::string("hook-check given ") + document.name +
           " printed what the host cannot read: " + output.problem);
  keep(kAnyHostDocument, !output.document() || !shows(output.context, theirs),
       std::string("hook-check given ") + document.name + " for session \"" + kSession +
           "\" showed the message meant for another agent");

  // The neighbour's prompts run before the agent's own good ones, while a message not yet shown is
  // still pending and could wrongly reach it.
  const std::vector<std::string> their_bodies = {theirs};
  const auto neighbour =
      contexts_until_quiet(kAnyHostDocument, home.path(), kNeighbourSession, their_bodies);
  keep(kAnyHostDocument, !any_shows(neighbour, mine),
       std::string("after a prompt given ") + document.name +
           ", another agent was shown the message meant for the agent KIV_SESSION_ID named");

  // Either showing is enough: a message shown at the odd prompt need not appear again, and after
  // blank output it must appear in one of the later contexts.
  const bool shown_then = output.document() && shows(output.context, mine);
  const std::vector<std::string> my_bodies = {mine};
  const auto later = contexts_until_quiet(kAnyHostDocument, home.path(), kSession, my_bodies);
  keep(kAnyHostDocument, shown_then || any_shows(later, mine),
       std::string("after a prompt given ") + document.name +
           ", the agent's message was not shown then, nor at its next good prompts: it is lost");
}

void odd_host_documents_lose_nothing() {
  for (const HostDocument& document : odd_documents()) odd_host_document(document);
}

constexpr harness::TestCase kTests[] = {
    {"odd_host_documents_lose_nothing",
     promise_test<kAnyHostDocument, odd_host_documents_lose_nothing>},
};

}  // namespace

TestTable host_document_tests() {
  return kTests;
}

}  // namespace promises
