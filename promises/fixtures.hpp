// What every promise test stands on: sandbox homes laid down byte for byte as the seven tests lay
// them down, the tool's three commands run as the host runs them (a transcript of each in the
// test's output), and the report a broken promise ends a test with.
//
// A tool run here never judges the tool: it returns what the tool did (outputs, exit code) and
// the test decides.  Only a run that cannot complete at all (no start, the tool bound passed)
// ends the test, as the seven's runs do.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/checks.hpp"
#include "harness/process.hpp"
#include "harness/result.hpp"
#include "harness/runner.hpp"
#include "harness/tempdir.hpp"
#include "hook_document.hpp"

namespace promises {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Promises and their reports
// ---------------------------------------------------------------------------------------------

// One promise a tool makes to its host, by the title its failure reports carry.
struct Promise {
  std::string_view title;
};

inline constexpr Promise kOutputParses{"output the host can parse"};
inline constexpr Promise kOnlyItsAgent{"each message reaches only its agent"};
inline constexpr Promise kReregisteredFound{"a re-registered agent is found"};
inline constexpr Promise kNothingLostBesideDeliver{"nothing lost beside a deliver"};
inline constexpr Promise kNothingLostWhenKilled{"nothing lost when a run is killed"};
inline constexpr Promise kPromptNotHeld{"a hook that does not hold the prompt"};
inline constexpr Promise kBadEntryCostsItself{"one bad entry costs only itself"};
inline constexpr Promise kInsideDataRoot{"nothing outside the data root"};
inline constexpr Promise kBodiesExact{"bodies whole and exact"};
inline constexpr Promise kAnyHostDocument{"any host document"};

// "broken promise: <title>", the first line of every report of a promise test.
std::string broken_line(const Promise& promise);

// Ends the test: "broken promise: <title>", then `what` (what the host would see).
[[noreturn]] void broken(const Promise& promise, std::string_view what);

// Ends the test with `what` when `kept` is false.
inline void keep(const Promise& promise, bool kept, std::string_view what) {
  if (!kept) broken(promise, what);
}

// Runs `body`; any failure it ends with (a check, a tool run that could not complete, a setup
// step) gets the promise's line first, unless it already starts with one.
void run_as_promise(const Promise& promise, void (*body)());

// A registry entry's function: `Body` run under `P`'s title.
template <const Promise& P, void (*Body)()>
void promise_test() {
  run_as_promise(P, Body);
}

// One group's tests, as its file exports them; main.cpp gathers every group.
using TestTable = std::span<const harness::TestCase>;

// ---------------------------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------------------------

// The home directory of one test, removed with everything in it when it goes away.
class SandboxHome {
 public:
  explicit SandboxHome(harness::TempDir dir) : dir_(std::move(dir)) {}
  const fs::path& path() const { return dir_.path(); }

 private:
  harness::TempDir dir_;
};

fs::path path_from_utf8(std::string_view text);

// A failed fixture step ends the test with the system's error; the line above it names the step.
void log_failed_step(std::string_view step);

template <class T>
T require_step(harness::Result<T> result, std::string_view step) {
  if (!result.ok()) log_failed_step(step);
  return harness::require(std::move(result));
}

void write_step(const fs::path& p, std::string_view bytes);

// A fresh home holding .claude/settings.json and .claude/LIVE_AGENT_IDS.json and nothing else.
SandboxHome setup_home();

// The same home laid down at `home`, an empty directory the caller made (inside a sandbox of its
// own, beside other directories of a test).
void lay_down_home(const fs::path& home);

fs::path data_root_of(const fs::path& home);  // .zel
fs::path kivery_of(const fs::path& home);     // .zel/kivery
fs::path perch_of(const fs::path& home, std::string_view kiv_id);

// The bytes of info.json for an agent, as create_agent writes them.
std::string info_json_text(std::string_view kiv_id, std::string_view session_id);

// Lays down the perch of a listening agent: an empty inbox, its descriptor and the ready marker.
fs::path create_agent(const fs::path& home, std::string_view kiv_id, std::string_view session_id);

void write_sentinel(const fs::path& perch, std::string_view name);

// One connection to a spool database, closed when it goes away.  SQLite errors end the test as
// failed setup steps carrying SQLite's own message, with `step` named on the line above it.
class SpoolConnection {
 public:
  SpoolConnection(const fs::path& db_path, std::string step);
  ~SpoolConnection();
  SpoolConnection(const SpoolConnection&) = delete;
  SpoolConnection& operator=(const SpoolConnection&) = delete;

  void execute_batch(const char* sql);
  void insert_message(std::string_view from_id, std::string_view body, std::int64_t created_at,
                      std::int64_t ttl_seconds);
  std::int64_t count(const char* sql);

 private:
  [[noreturn]] void fail_with(int rc);
  [[noreturn]] void fail_step(const std::string& message) const;

  std::string step_;
  sqlite3* db_ = nullptr;
};

// Creates the perch's spool.db with the table and no rows, as the seven's seeding does before
// its row; returns its path.
fs::path create_spool(const fs::path& perch);

// Creates the perch's spool.db with the seven's one pending message; returns its path.
fs::path seed_spool(const fs::path& perch);

// Adds a pending row to the perch's spool (created first when missing).
void add_spool_message(const fs::path& perch, std::string_view sender, std::string_view body);

// Writes one message file into the perch's inbox, named after the current time; returns its path.
fs::path write_inbox_message(const fs::path& perch, std::string_view sender, std::string_view body);

bool has_msg_extension(std::string_view name);
std::size_t count_inbox_messages(const fs::path& perch);

// What a directory tree holds, entry by entry: each path below the root (UTF-8, '/' between
// names) with its kind and, for a regular file, its bytes; for a link, its target.  Times are
// not kept.
using TreeSnapshot = std::map<std::string, std::string>;

// The tree below `root` as it is now; `skip` says which relative paths (and what is below them)
// to leave out.  An entry that cannot be read is recorded as such, never an error.
TreeSnapshot snapshot_tree(const fs::path& root,
                           const std::function<bool(std::string_view)>& skip = {});

// Each entry created, removed or changed between two snapshots, one a line ("changed: inbox/x");
// empty when none.
std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after);

// "left out here: <case>: <reason>", the line a test prints for a case this system cannot set up.
void leave_out(std::string_view which, std::string_view reason);

// A body no other text of a test holds: `label`, then a token unique to this process's run.
std::string unique_body(std::string_view label);

// ---------------------------------------------------------------------------------------------
// Tool runs
// ---------------------------------------------------------------------------------------------

// What one run returned: the raw outputs (as much as kept), the exit code (-1 without one) and
// what describes each whole stream.
struct ToolRun {
  std::string out;
  std::string err;
  std::int32_t exit_code = -1;
  int signal = 0;
  std::uint64_t out_total = 0;    // every byte written to stdout, kept or not
  bool out_blank = true;          // whether all of them were White_Space
  std::uint64_t out_dropped = 0;  // bytes of stdout missing from `out`
  std::uint64_t err_dropped = 0;
};

// stdout / stderr as a report shows them: escaped, cut to a few KiB, with what was left out.
harness::Shown shown_out(const ToolRun& run);
harness::Shown shown_err(const ToolRun& run);

// How the run ended, for a report: "exited with code 1", "was killed by signal 11 (SIGSEGV)".
std::string how_it_ended(const ToolRun& run);

// What the run wrote on stderr, for the end of a report: "stderr:" and the text on the next
// line, or "nothing on stderr".
std::string stderr_said(const ToolRun& run);

// The tool at KIV_BIN, pointed at the sandbox through HOME, USERPROFILE and ZEL_HOME, with no
// KIV_SESSION_ID of the suite's own environment.
harness::Command tool_command(const fs::path& home);

// The commands of one hook with KIV_SESSION_ID set to `session` (none when empty optional), and
// of `deliver RECIPIENT SENDER`, not yet started: for the tests that run them side by side or
// kill them, and for the runs below.
harness::Command hook_command(const fs::path& home, std::string_view subcommand,
                              std::optional<std::string_view> session);
harness::Command deliver_command(const fs::path& home, std::string_view recipient,
                                 std::string_view sender);

// The variables of the tool's environment a transcript shows also when inherited.
std::span<const std::string_view> tool_variables();

// Ends the test for a run of `command` that did not end within the tool bound: what the host
// would see, and what held the run past its end when the tool itself had ended.
[[noreturn]] void fail_timed_out(const harness::Command& command,
                                 const harness::ProcessOutput& partial);

// Runs `command` to its end with `input` on stdin, keeping `kept_bytes` of each output, logging
// its transcript; a run that cannot complete ends the test, as the seven's runs do.
ToolRun run_tool(const harness::Command& command, std::string_view input,
                 std::size_t kept_bytes = harness::kKeptStreamBytes);

// A hook with `input` as its document on stdin and KIV_SESSION_ID set to `session` (none when
// empty optional).  Of hook-check's stdout, kHookOutputBytes are kept: the whole document.
ToolRun run_hook_with(const fs::path& home, std::string_view subcommand, std::string_view input,
                      std::optional<std::string_view> session);

// The host's document for a prompt, {"session_id":...}, as the seven send it.
std::string prompt_document(std::string_view session_id);
// The host's document for "Stop", {"session_id":...,"hook_event_name":"Stop"}.
std::string stop_document(std::string_view session_id);

ToolRun run_hook_check(const fs::path& home, std::string_view session_id);
ToolRun run_hook_idle(const fs::path& home, std::string_view session_id);

// `deliver RECIPIENT SENDER` with `body` on stdin; the exit code is the caller's to judge.
ToolRun run_deliver(const fs::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view body);

// run_deliver that must exit 0; a refusal breaks `promise`, saying what the sender saw.
void deliver_ok(const Promise& promise, const fs::path& home, std::string_view recipient,
                std::string_view sender, std::string_view body);

// hook-check's stdout read as the host reads it (hook_document.hpp); stdout the suite could not
// keep whole is no verdict on the tool, and ends the test saying so.
HookOutput hook_output(const ToolRun& run);

// hook-check for `session_id`, which must exit 0 and print what the host can parse; otherwise
// `promise` is broken, with what the host would see.
HookOutput checked_hook_check(const Promise& promise, const fs::path& home,
                              std::string_view session_id);

// Runs checked_hook_check for `session_id` again and again, as prompts come, until one prints
// nothing, shows none of `bodies` it had not shown before, or `bodies` have all been shown;
// returns each document's additionalContext in order.  A tool may leave messages past its own
// bound for a later prompt, so one document need not show them all.
std::vector<std::string> contexts_until_quiet(const Promise& promise, const fs::path& home,
                                              std::string_view session_id,
                                              std::span<const std::string> bodies);

// Whether any of `contexts` shows `body` (times_shown).
bool any_shows(std::span<const std::string> contexts, std::string_view body);

}  // namespace promises
