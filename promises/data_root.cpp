// Nothing outside the data root: whatever ids a deliver is given, and wherever a link in the
// kivery leads, the tool creates and changes nothing outside ZEL_HOME but the host's live-agent
// list; an id it cannot keep inside is refused out loud.
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"
#include "harness/text.hpp"
#include "hook_chain/contract.hpp"

namespace promises {
namespace {

constexpr const char* kAgent = "victim";
constexpr const char* kSession = "test-session-root-1";

// A sandbox holding a home and, beside it, a canary directory no tool has any business in.
class HomeWithCanary {
 public:
  HomeWithCanary() : dir_(harness::require(harness::TempDir::create())) {
    require_step(harness::create_dirs(home()), "creating " + harness::quoted(home()));
    lay_down_home(home());
    require_step(harness::create_dirs(canary() / "nested"), "creating the canary");
    write_step(canary() / "note.txt", "the canary's own file");
    write_step(canary() / "nested" / "x", "a file below it");
  }
  const fs::path& top() const { return dir_.path(); }
  fs::path home() const { return top() / "home"; }
  fs::path canary() const { return top() / "canary"; }

  // Everything but the data root and the live-agent list, which the tool may change.
  TreeSnapshot outside_data_root() const {
    return snapshot_tree(top(), [](std::string_view name) {
      return name == "home/.zel" || name == "home/.claude/LIVE_AGENT_IDS.json";
    });
  }

 private:
  harness::TempDir dir_;
};

std::vector<std::string> hostile_ids(const HomeWithCanary& sandbox) {
  return {
      "../x",
      "..",
      ".",
      "../../escaped",
      "../../../canary/planted",
      harness::path_to_utf8(sandbox.canary() / "abs"),
      "/abs",
      "a/b",
      "a\\b",
      "",
      std::string(10000, 'x'),
  };
}

// One deliver with a hostile id: refused with a reason, or kept inside the data root.
void deliver_stays_inside(const HomeWithCanary& sandbox, const std::string& recipient,
                          const std::string& sender, const std::string& which) {
  const TreeSnapshot before = sandbox.outside_data_root();
  const ToolRun run = run_deliver(sandbox.home(), recipient, sender, unique_body("hostile"));
  const std::string changes = tree_changes(before, sandbox.outside_data_root());
  const std::string shown_id = harness::show(which == "recipient" ? recipient : sender).text();
  keep(kInsideDataRoot, changes.empty(),
       "deliver with the " + which + " id " + shown_id +
           " created or changed files outside the data root ZEL_HOME:\n" + changes);
  keep(kInsideDataRoot,
       run.exit_code == 0 || !harness::is_blank(harness::decode_utf8_lossy(run.err)),
       "deliver refused the " + which + " id " + shown_id + " (exit code " +
           std::to_string(run.exit_code) +
           ") without a reason on stderr: the sender cannot tell what went wrong");
}

void hostile_ids_stay_inside_data_root() {
  const HomeWithCanary sandbox;
  create_agent(sandbox.home(), kAgent, kSession);
  const bool had_abs = fs::exists("/abs");
  for (const std::string& id : hostile_ids(sandbox)) {
    deliver_stays_inside(sandbox, id, "alice", "recipient");
    deliver_stays_inside(sandbox, kAgent, id, "sender");
  }
  keep(kInsideDataRoot, had_abs || !fs::exists("/abs"),
       "deliver with the id \"/abs\" created /abs, at the top of the file system");
}

// An outside directory laid down as a perch would be, which a tool that follows links writes in.
void lay_down_outside_perch(const fs::path& dir) {
  require_step(harness::create_dirs(dir / contract::kInboxDir), "creating " + harness::quoted(dir));
  write_step(dir / contract::kInfoFile, info_json_text(kAgent, kSession));
  write_step(dir / contract::kReadyFile, "");
  write_step(
      dir / contract::kInboxDir / ("1000000000000000009" + std::string(contract::kInboxFileSuffix)),
      std::string(contract::kReplyToPrefix) + "outsider\na file outside the data root");
}

// The agent's three commands, run against a perch one of whose parts is a link out.
void run_every_command(const fs::path& home) {
  run_deliver(home, kAgent, "alice", unique_body("through a link"));
  run_hook_check(home, kSession);
  run_hook_idle(home, kSession);
  run_hook_check(home, kSession);
}

void check_linked(const char* which, bool whole_perch) {
  const HomeWithCanary sandbox;
  const fs::path perch = create_agent(sandbox.home(), kAgent, kSession);
  const fs::path outside = sandbox.canary() / "linked-to";
  lay_down_outside_perch(outside);
  const fs::path link = whole_perch ? perch : perch / contract::kInboxDir;
  std::error_code error;
  fs::remove_all(link, error);
  fs::create_directory_symlink(whole_perch ? outside : outside / contract::kInboxDir, link, error);
  if (error) return leave_out(which, "a symbolic link cannot be made here: " + error.message());

  const TreeSnapshot before = sandbox.outside_data_root();
  run_every_command(sandbox.home());
  const std::string changes = tree_changes(before, sandbox.outside_data_root());
  keep(kInsideDataRoot, changes.empty(),
       std::string("with ") + which +
           ", the tool wrote through the link, outside the data root:\n" + changes);
}

void linked_perch_never_written_through() {
  check_linked("an inbox that is a link to an outside directory", false);
  check_linked("a perch that is a link to an outside directory", true);
}

constexpr harness::TestCase kTests[] = {
    {"hostile_ids_stay_inside_data_root",
     promise_test<kInsideDataRoot, hostile_ids_stay_inside_data_root>},
    {"linked_perch_never_written_through",
     promise_test<kInsideDataRoot, linked_perch_never_written_through>},
};

}  // namespace

TestTable data_root_tests() {
  return kTests;
}

}  // namespace promises
