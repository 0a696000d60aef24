// Bodies whole and exact: a body an agent sends is shown as it was sent, byte for byte (one
// trailing line feed may go), however long and in whatever script; one the tool will not take is
// refused out loud, never taken and dropped.
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/checks.hpp"
#include "harness/text.hpp"

namespace promises {
namespace {

// `size` bytes of numbered lines, so that a part cut, doubled or moved shows.
std::string numbered_lines(std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " of a long body, ends here.\n";
  }
  text.resize(size);
  return text;
}

struct BodyCase {
  const char* name;
  std::string body;
  bool may_be_refused;  // beyond what every tool must take: refused out loud, or shown exactly
};

std::vector<BodyCase> body_cases() {
  return {
      {"256 KiB of numbered lines", numbered_lines(256 * 1024), false},
      // Combining marks written out (decomposed), which a tool must not compose, and scripts
      // written right to left, in syllables, and in emoji sequences.
      {"several scripts with combining marks",
       "Cafe\xCC\x81 n\xCC\x83 Z\xCC\xB5\xCD\x8C\xCC\x9F"
       "a\xCC\x87lgo | "
       "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80 | "
       "\xD8\xA7\xD9\x84\xD8\xB9\xD9\x8E\xD8\xB1\xD9\x8E\xD8\xA8\xD9\x90\xD9\x8A\xD9\x8E\xD9\x91"
       "\xD8\xA9 | \xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB | \xE6\xBC\xA2\xE5\xAD\x97 | "
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xF0\x9F\x8F\xBD | "
       "\xE0\xB8\x81\xE0\xB8\xB3\xE0\xB9\x88",
       false},
      {"a body ending in line feeds", "two line feeds end it\n\n", false},
      {"2 MiB of numbered lines", numbered_lines(2 * 1024 * 1024), true},
  };
}

// Whether `contexts` show `body` exactly, or without its one trailing line feed.
bool shown_exactly(std::span<const std::string> contexts, const std::string& body) {
  if (any_shows(contexts, body)) return true;
  return !body.empty() && body.back() == '\n' &&
         any_shows(contexts, std::string_view(body).substr(0, body.size() - 1));
}

void bodies_shown_whole_and_exact() {
  for (const BodyCase& item : body_cases()) {
    const SandboxHome home = setup_home();
    create_agent(home.path(), "body-agent", "test-session-body-1");
    const ToolRun sent = run_deliver(home.path(), "body-agent", "writer", item.body);
    if (sent.exit_code != 0) {
      keep(kBodiesExact, item.may_be_refused,
           std::string("deliver refused ") + item.name + ", a body every agent may send: it " +
               how_it_ended(sent) + "; " + stderr_said(sent));
      keep(kBodiesExact, !harness::is_blank(harness::decode_utf8_lossy(sent.err)),
           std::string("deliver refused ") + item.name +
               " with no reason on stderr: the sender cannot tell what went wrong");
      continue;
    }
    const std::vector<std::string> bodies = {item.body};
    const std::vector<std::string> contexts =
        contexts_until_quiet(kBodiesExact, home.path(), "test-session-body-1", bodies);
    keep(kBodiesExact, shown_exactly(contexts, item.body),
         std::string("deliver took ") + item.name +
             " (exit code 0), but no prompt showed it whole and exact: the agent reads "
             "another text than was sent, or none");
  }
}

void empty_body_refused_or_shown() {
  const SandboxHome home = setup_home();
  create_agent(home.path(), "empty-body-agent", "test-session-empty-body-1");
  const ToolRun sent = run_deliver(home.path(), "empty-body-agent", "writer", "");
  if (sent.exit_code != 0) {
    keep(kBodiesExact, !harness::is_blank(harness::decode_utf8_lossy(sent.err)),
         "deliver refused an empty body with no reason on stderr: the sender cannot tell what "
         "went wrong");
    return;
  }
  const HookOutput shown =
      checked_hook_check(kBodiesExact, home.path(), "test-session-empty-body-1");
  keep(kBodiesExact, shown.document(),
       "deliver took an empty body (exit code 0), but the next prompt, with nothing else "
       "pending, showed nothing: the message was dropped");
}

constexpr harness::TestCase kTests[] = {
    {"bodies_shown_whole_and_exact", promise_test<kBodiesExact, bodies_shown_whole_and_exact>},
    {"empty_body_refused_or_shown", promise_test<kBodiesExact, empty_body_refused_or_shown>},
};

}  // namespace

TestTable body_tests() {
  return kTests;
}

}  // namespace promises
