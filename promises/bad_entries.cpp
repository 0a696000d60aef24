// One bad entry costs only itself: an inbox entry that cannot be read as a message, a spool that
// is no spool, a neighbour whose descriptor is broken.  The prompt still works, every other
// message is shown, what could not be shown is left or named, and the next prompt works too.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "groups.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/text.hpp"
#include "hook_chain/contract.hpp"
#include "special_files.hpp"

namespace promises {
namespace {

constexpr const char* kAgent = "bad-agent";
constexpr const char* kSession = "test-session-bad-1";

// A bad entry laid down in a perch: its name (as the perch's tree names it), or empty with the
// reason when this system cannot lay it down.
struct LaidDown {
  std::string name;
  std::string left_out;
};

struct BadEntry {
  const char* name;
  std::function<LaidDown(const fs::path& perch)> lay_down;
};

// "<ns>-99999.msg", a name as an inbox file's, in the inbox.
std::string inbox_name(const char* stem) {
  return std::string(contract::kInboxDir) + "/" + stem + std::string(contract::kInboxFileSuffix);
}

LaidDown directory_entry(const fs::path& perch) {
  const std::string name = inbox_name("1000000000000000001");
  require_step(harness::create_dirs(perch / path_from_utf8(name)), "creating " + name);
  return {name, {}};
}

LaidDown fifo_entry(const fs::path& perch) {
  const std::string name = inbox_name("1000000000000000002");
  const auto made = make_fifo(perch / path_from_utf8(name));
  if (!made.ok()) return {{}, made.error().description};
  return {name, {}};
}

LaidDown dangling_link_entry(const fs::path& perch) {
  const std::string name = inbox_name("1000000000000000003");
  std::error_code error;
  fs::create_symlink("no-such-file", perch / path_from_utf8(name), error);
  if (error) return {{}, "a symbolic link cannot be made here: " + error.message()};
  return {name, {}};
}

LaidDown huge_file_entry(const fs::path& perch) {
  const std::string name = inbox_name("1000000000000000004");
  std::string content = std::string(contract::kReplyToPrefix) + "big-sender\n";
  const std::size_t letters = std::size_t{20} * 1024 * 1024;
  content.reserve(content.size() + letters);
  for (std::size_t i = 0; i < letters; ++i) content += static_cast<char>('a' + i % 26);
  write_step(perch / path_from_utf8(name), content);
  return {name, {}};
}

LaidDown unreadable_entry(const fs::path& perch) {
  const std::string name = inbox_name("1000000000000000005");
  const fs::path file = perch / path_from_utf8(name);
  write_step(file, std::string(contract::kReplyToPrefix) + "hidden-sender\nunreadable body");
  std::error_code error;
  fs::permissions(file, fs::perms::none, error);
  // A privileged user, and a system without such modes, read it all the same.
  if (error || std::ifstream(file).is_open()) {
    return {{}, "the file stays readable here (a privileged user, or no such file modes)"};
  }
  return {name, {}};
}

LaidDown spool_not_a_database(const fs::path& perch) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "this is no database, only text in its place\n";
  write_step(perch / contract::kSpoolFile, text);
  return {std::string(contract::kSpoolFile), {}};
}

LaidDown spool_with_another_table(const fs::path& perch) {
  const fs::path db = perch / contract::kSpoolFile;
  SpoolConnection spool(db, "creating a spool with another table at " + harness::quoted(db));
  spool.execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
  spool.execute_batch("INSERT INTO notes (text) VALUES ('not a message')");
  return {std::string(contract::kSpoolFile), {}};
}

// Whether `name` is still in the perch's tree, where it was or moved, under its own file name.
bool left_in_perch(const fs::path& perch, const std::string& name) {
  const std::string file = name.substr(name.rfind('/') + 1);
  for (const auto& [entry, record] : snapshot_tree(perch)) {
    const std::string last = entry.substr(entry.rfind('/') + 1);
    if (last == file) return true;
  }
  return false;
}

// Runs the agent's prompts until quiet; the messages in `good` must all be shown, and the bad
// entry left or named (in the perch, on the first prompt's stderr, or to the agent).
void prompts_show_all_but(const fs::path& home, const fs::path& perch, const BadEntry& bad,
                          const std::string& bad_name, const std::vector<std::string>& good) {
  const ToolRun first = run_hook_check(home, kSession);
  keep(kBadEntryCostsItself, first.exit_code == 0,
       std::string("with ") + bad.name + ", hook-check " + how_it_ended(first) +
           ": every prompt of the agent shows an error; " + stderr_said(first));
  const HookOutput output = hook_output(first);
  keep(kBadEntryCostsItself, !output.unparsable(),
       std::string("with ") + bad.name +
           ", hook-check printed what the host cannot read: " + output.problem);
  std::vector<std::string> contexts;
  if (output.document()) contexts.push_back(output.context);
  const auto later = contexts_until_quiet(kBadEntryCostsItself, home, kSession, good);
  contexts.insert(contexts.end(), later.begin(), later.end());
  for (const std::string& body : good) {
    keep(kBadEntryCostsItself, any_shows(contexts, body),
         std::string("with ") + bad.name + " in the perch, the agent was never shown another " +
             "message, " + harness::show(body).text() + ": one bad entry held back the rest");
  }
  const std::string file = bad_name.substr(bad_name.rfind('/') + 1);
  const bool named = first.err.find(file) != std::string::npos ||
                     std::any_of(contexts.begin(), contexts.end(), [&](const std::string& c) {
                       return c.find(file) != std::string::npos;
                     });
  keep(kBadEntryCostsItself, named || left_in_perch(perch, bad_name),
       std::string(bad.name) +
           " was neither left in the perch nor named: what it held is gone "
           "without a word");
}

void check_bad_entry(const BadEntry& bad, bool deliver_beside) {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), kAgent, kSession);
  std::vector<std::string> good = {unique_body("written before the bad entry")};
  write_inbox_message(perch, "sender", good[0]);
  const LaidDown laid = bad.lay_down(perch);
  if (laid.name.empty()) return leave_out(bad.name, laid.left_out);
  good.push_back(unique_body("written after the bad entry"));
  write_inbox_message(perch, "sender", good[1]);
  if (deliver_beside) {
    good.push_back(unique_body("delivered beside the bad entry"));
    deliver_ok(kBadEntryCostsItself, home.path(), kAgent, "sender", good[2]);
  }
  prompts_show_all_but(home.path(), perch, bad, laid.name, good);

  // The next prompt works too.
  const std::vector<std::string> next = {unique_body("written for the next prompt")};
  write_inbox_message(perch, "sender", next[0]);
  keep(kBadEntryCostsItself,
       any_shows(contexts_until_quiet(kBadEntryCostsItself, home.path(), kSession, next), next[0]),
       std::string("with ") + bad.name +
           ", the prompt after the first was not shown its new "
           "message: the bad entry costs every later prompt");
  // Give an unreadable file back to its owner, so that the sandbox goes as always.
  std::error_code error;
  fs::permissions(perch / path_from_utf8(laid.name), fs::perms::owner_all, error);
}

void bad_inbox_entries_cost_only_themselves() {
  const BadEntry entries[] = {
      {"a directory named *.msg in the inbox", directory_entry},
      {"a FIFO named *.msg in the inbox", fifo_entry},
      {"a dangling link named *.msg in the inbox", dangling_link_entry},
      {"a file of 20 MiB named *.msg in the inbox", huge_file_entry},
      {"an unreadable file named *.msg in the inbox", unreadable_entry},
  };
  for (const BadEntry& entry : entries) check_bad_entry(entry, true);
}

void bad_spool_costs_only_itself() {
  const BadEntry spools[] = {
      {"a spool.db that is not a database", spool_not_a_database},
      {"a spool.db with another table and no messages", spool_with_another_table},
  };
  for (const BadEntry& spool : spools) check_bad_entry(spool, false);
}

// Broken descriptors of a neighbour, each in a perch of its own, before and after the agent's in
// the kivery's order.
struct BrokenInfo {
  const char* kiv_id;
  std::string bytes;
};

void broken_neighbour_costs_only_itself() {
  const SandboxHome home = setup_home();
  const std::vector<BrokenInfo> neighbours = {
      {"aa-cut-short", "{\"kiv_id\":\"aa-cut-short\",\"session_id\":\"test-ses"},
      {"ab-empty", ""},
      {"ac-not-an-object", "[\"test-session-bad-1\"]"},
      {"zz-binary", std::string("\x00\xFF\xFE{\"session_id\"", 17)},
      {"zy-session-not-text", "{\"kiv_id\":\"zy-session-not-text\",\"session_id\":[1,2]}"},
  };
  for (const BrokenInfo& neighbour : neighbours) {
    const fs::path perch = create_agent(home.path(), neighbour.kiv_id, "unused");
    write_step(perch / contract::kInfoFile, neighbour.bytes);
  }
  const fs::path perch = create_agent(home.path(), kAgent, kSession);
  const std::vector<std::string> good = {unique_body("beside broken neighbours")};
  deliver_ok(kBadEntryCostsItself, home.path(), kAgent, "sender", good[0]);
  for (int prompt = 0; prompt < 2; ++prompt) {
    keep(
        kBadEntryCostsItself,
        any_shows(contexts_until_quiet(kBadEntryCostsItself, home.path(), kSession, good), good[0]),
        "with neighbours whose info.json is broken, the agent was never shown its message");
    if (prompt == 0) write_inbox_message(perch, "sender", good[0]);
  }
}

constexpr harness::TestCase kTests[] = {
    {"bad_inbox_entries_cost_only_themselves",
     promise_test<kBadEntryCostsItself, bad_inbox_entries_cost_only_themselves>},
    {"bad_spool_costs_only_itself",
     promise_test<kBadEntryCostsItself, bad_spool_costs_only_itself>},
    {"broken_neighbour_costs_only_itself",
     promise_test<kBadEntryCostsItself, broken_neighbour_costs_only_itself>},
};

}  // namespace

TestTable bad_entry_tests() {
  return kTests;
}

}  // namespace promises
