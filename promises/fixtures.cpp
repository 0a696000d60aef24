// The promise tests' fixtures: sandbox homes in exactly the bytes the seven tests write, and the
// report line of a broken promise.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "fixtures.hpp"
#include "harness/capture.hpp"
#include "harness/diagnose.hpp"
#include "harness/fs.hpp"
#include "harness/system.hpp"
#include "harness/warn.hpp"
#include "hook_chain/contract.hpp"
#include "kiv_bin.hpp"

namespace promises {

using harness::quoted;

std::string broken_line(const Promise& promise) {
  return "broken promise: " + std::string(promise.title);
}

// The report starts with the prefix that run_as_promise looks for, so a failure raised here passes
// through it without getting a second promise line.
void broken(const Promise& promise, std::string_view what) {
  harness::fail(broken_line(promise) + "\n" + std::string(what));
}

void run_as_promise(const Promise& promise, void (*body)()) {
  const std::string line = broken_line(promise);
  // The failure is caught by non-const reference so that the edit to its report is what the bare
  // throw passes on. An exception of another standard kind becomes an ordinary test failure here,
  // so it too names its promise.
  try {
    body();
  } catch (harness::TestFailure& failure) {
    // rfind from position 0 can match only at the very start, so a report that quotes the prefix
    // further down still gets its line. The literal has to stay in step with broken_line.
    if (failure.report.rfind("broken promise: ", 0) != 0) {
      failure.report = line + "\n" + failure.report;
    }
    throw;
  } catch (const std::exception& error) {
    harness::fail(line + "\nthe test ended on an exception: " + error.what());
  }
}

fs::path path_from_utf8(std::string_view text) {
  // char8_t text is taken as UTF-8 on every platform, where plain char would be read in the native
  // narrow encoding on Windows.
  return fs::path(std::u8string(text.begin(), text.end()));
}

void log_failed_step(std::string_view step) {
  harness::log("setup step failed: " + std::string(step));
}

void write_step(const fs::path& p, std::string_view bytes) {
  require_step(harness::write_file(p, bytes), "writing " + quoted(p));
}

SandboxHome setup_home() {
  auto dir = harness::TempDir::create();
  // The step has to be logged before the result is moved into require, which ends the test on a
  // failed one.
  if (!dir.ok()) log_failed_step("creating the sandbox in " + harness::describe_temp_directory());
  SandboxHome home(harness::require(std::move(dir)));
  lay_down_home(home.path());
  return home;
}

void lay_down_home(const fs::path& home) {
  const fs::path claude = home / contract::kClaudeDir;
  require_step(harness::create_dirs(claude), "creating " + quoted(claude));

  // A fixed text, not written as JSON: the host's own settings carry the tool path with forward
  // slashes and no escaping.
  std::string tool(kKivBin);
  // A backslash would start an escape inside the JSON string: C:\tools\kiv.exe has to go in as
  // C:/tools/kiv.exe.
  std::replace(tool.begin(), tool.end(), '\\', '/');
  const std::string settings =
      "{\"env\":{\"KIV\":\"" + tool + "\",\"LIVE\":\"" + tool + " live\"},\"hooks\":{}}";
  write_step(claude / contract::kSettingsFile, settings);
  write_step(claude / contract::kLiveAgentIdsFile, contract::kLiveAgentIdsText);
}

fs::path data_root_of(const fs::path& home) {
  return home / contract::kDataRootDir;
}

fs::path kivery_of(const fs::path& home) {
  return data_root_of(home) / contract::kKiveryDir;
}

// The id is joined as given, so it has to be a plain name: an absolute path would replace the
// kivery path in the join, and ".." would step out of it.
fs::path perch_of(const fs::path& home, std::string_view kiv_id) {
  return kivery_of(home) / path_from_utf8(kiv_id);
}

std::string info_json_text(std::string_view kiv_id, std::string_view session_id) {
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the keys in the file. The pid is the test's own process, which is alive for as long as the
  // test runs. dump writes one compact line and throws on text that is not valid UTF-8.
  nlohmann::ordered_json info;
  info[std::string(contract::kInfoKivIdKey)] = kiv_id;
  info[std::string(contract::kInfoStartedKey)] = contract::kInfoStarted;
  info[std::string(contract::kInfoModeKey)] = contract::kInfoMode;
  info[std::string(contract::kInfoPidKey)] = harness::current_process_id();
  info[std::string(contract::kInfoSessionIdKey)] = session_id;
  info[std::string(contract::kInfoStateKey)] = contract::kInfoState;
  return info.dump();
}

fs::path create_agent(const fs::path& home, std::string_view kiv_id, std::string_view session_id) {
  const fs::path perch = perch_of(home, kiv_id);
  const fs::path inbox = perch / contract::kInboxDir;
  // The inbox comes first because the two files below go into its parent, the perch, which is
  // created along with it.
  require_step(harness::create_dirs(inbox), "creating " + quoted(inbox));
  write_step(perch / contract::kInfoFile, info_json_text(kiv_id, session_id));
  write_step(perch / contract::kReadyFile, "");
  return perch;
}

void write_sentinel(const fs::path& perch, std::string_view name) {
  write_step(perch / name, "");
}

namespace {

// The spool's table created on `spool`, as the seven create it.  The file is written whole before
// the tool first opens it and is never read after a crash, so its commits skip the journal file
// and the syncs; the bytes left on disk are the same either way.
void create_table(SpoolConnection& spool) {
  // Both settings belong to this connection and are not stored in the database, so they must
  // precede the table's creation, and a later connection to the same file starts from the
  // defaults.
  spool.execute_batch("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY");
  spool.execute_batch(std::string(contract::kCreateMessagesTable).c_str());
}

}  // namespace

// The connection closes on return, so the caller gets the path of a finished file that this
// process no longer holds open.
fs::path create_spool(const fs::path& perch) {
  const fs::path db_path = perch / contract::kSpoolFile;
  SpoolConnection spool(db_path, "creating spool.db at " + quoted(db_path));
  create_table(spool);
  return db_path;
}

fs::path seed_spool(const fs::path& perch) {
  const fs::path db_path = perch / contract::kSpoolFile;
  SpoolConnection spool(db_path, "seeding spool.db at " + quoted(db_path));
  create_table(spool);
  spool.insert_message(contract::kSeededSender, contract::kSeededBody, 0, 0);
  return db_path;
}

void add_spool_message(const fs::path& perch, std::string_view sender, std::string_view body) {
  const fs::path db_path = perch / contract::kSpoolFile;
  // Opening a missing file would create an empty database without the table, and the insert would
  // then fail. create_spool has closed its own connection before the next one opens.
  if (!harness::path_exists(db_path)) create_spool(perch);
  SpoolConnection spool(db_path, "adding a row to spool.db at " + quoted(db_path));
  spool.insert_message(sender, body, 0, 0);
}

namespace {

// Decimal nanoseconds since the Unix epoch, exact for any clock reading.
std::string epoch_nanoseconds_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative reading would put a minus sign into the text, which could then not serve as a count
  // of nanoseconds.
  if (since_epoch.count() < 0) harness::fail("system clock is set before the Unix epoch");
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // Only the part below one second is converted. The whole reading in 64-bit nanoseconds would
  // overflow past the year 2262.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::string frac = std::to_string(nanos.count());
  if (seconds.count() == 0) return frac;
  // The fraction is padded to nine digits so that the joined text is one number: 5 s and 42 ns
  // give "5", seven zeros and "42", that is 5000000042. With zero seconds the fraction already is
  // the whole number and takes no padding.
  return std::to_string(seconds.count()) + std::string(9 - frac.size(), '0') + frac;
}

}  // namespace

fs::path write_inbox_message(const fs::path& perch, std::string_view sender,
                             std::string_view body) {
  const fs::path inbox = perch / contract::kInboxDir;
  // Two files written within one clock tick would share a name; the later waits for the next.
  fs::path file;
  do {
    file = inbox / (epoch_nanoseconds_text() + std::string(contract::kInboxFileSuffix));
  } while (harness::path_exists(file));
  // The first newline ends the sender's line, so the sender must not contain one. The body follows
  // byte for byte, with no newline added.
  const std::string content =
      std::string(contract::kReplyToPrefix) + std::string(sender) + "\n" + std::string(body);
  write_step(file, content);
  return file;
}

bool has_msg_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // Only the text after the last dot counts, compared without the dot: "5.x.y" is judged by "y". A
  // name whose only dot leads it, such as ".y", has no extension, as in std::filesystem.
  return dot != std::string_view::npos && dot != 0 &&
         name.substr(dot + 1) == contract::kInboxExtension;
}

// Entries are counted by name alone, whatever their kind or content. An inbox that cannot be
// listed ends the test instead of counting as zero.
std::size_t count_inbox_messages(const fs::path& perch) {
  const fs::path inbox = perch / contract::kInboxDir;
  const auto names = require_step(harness::list_directory(inbox), "listing " + quoted(inbox));
  return static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [](const auto& n) { return has_msg_extension(n); }));
}

namespace {

// Each record begins with the entry's kind, so a directory replaced by a file compares as changed,
// even by a file whose text is "directory": that one is recorded as "file: directory".
std::string entry_record(const fs::path& entry) {
  std::error_code error;
  // symlink_status looks at the link itself; status would follow it and record the target's kind
  // in its place.
  const fs::file_status status = fs::symlink_status(entry, error);
  if (error) return "unreadable: " + error.message();
  switch (status.type()) {
    case fs::file_type::directory:
      return "directory";
    case fs::file_type::symlink: {
      const fs::path target = fs::read_symlink(entry, error);
      return error ? "link" : "link to " + harness::path_to_utf8(target);
    }
    case fs::file_type::regular: {
      // The whole content goes into the record, so a rewrite that keeps the size still shows.
      auto bytes = harness::read_file(entry);
      return bytes.ok() ? "file: " + bytes.value() : "file that cannot be read";
    }
    // Pipes, sockets and devices are not opened, since reading a pipe could block the test.
    default:
      return "special file";
  }
}

}  // namespace

TreeSnapshot snapshot_tree(const fs::path& root,
                           const std::function<bool(std::string_view)>& skip) {
  TreeSnapshot tree;
  std::error_code error;
  // The iterator does not follow directory links by default, so the walk stays below the root and
  // cannot loop. A directory that may not be entered is recorded itself, but nothing below it is.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::u8string generic = it->path().lexically_relative(root).generic_u8string();
    const std::string name(generic.begin(), generic.end());
    if (skip && skip(name)) {
      // This must come before the increment, which would otherwise descend. Skipping "home/.zel"
      // thus also leaves out "home/.zel/kivery", without `skip` being asked about it.
      it.disable_recursion_pending();
      continue;
    }
    tree[name] = entry_record(it->path());
  }
  // A walk that broke off leaves this entry, so comparing it with a complete one reports a
  // difference instead of passing a partial tree off as whole.
  if (error) tree["(listing)"] = "stopped: " + error.message();
  return tree;
}

// The first pass finds what was removed or changed, the second what exists only in `after`. Going
// from a and b to a rewritten b and a new c gives "removed: a", "changed: b", "created: c". A
// renamed file shows as one removal and one creation.
std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string changes;
  for (const auto& [name, record] : before) {
    const auto now = after.find(name);
    if (now == after.end()) {
      changes += "removed: " + name + "\n";
    } else if (now->second != record) {
      changes += "changed: " + name + "\n";
    }
  }
  for (const auto& [name, record] : after) {
    if (before.count(name) == 0) changes += "created: " + name + "\n";
  }
  return changes;
}

// A warning, not a line of the test's own output: that is shown only when the test fails, and a
// case left out must be seen in a run that passes too.
void leave_out(std::string_view which, std::string_view reason) {
  harness::warn("left out here: " + std::string(which) + ": " + std::string(reason));
}

std::string unique_body(std::string_view label) {
  // 64 random bits make a body unique among a run's and earlier runs' leftovers; no verdict
  // depends on them.
  std::random_device device;
  // The first draw is widened before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  const std::uint64_t token = (std::uint64_t{device()} << 32) ^ device();
  return std::string(label) + " #" + std::to_string(token);
}

// ---------------------------------------------------------------------------------------------
// SpoolConnection
// ---------------------------------------------------------------------------------------------

namespace {

// Owns one prepared statement. The result code goes out through `rc` so that the connection can
// report a failure with its own step name; the pointer is then still null, which sqlite3_finalize
// accepts. A statement has to be gone before its connection closes, as sqlite3_close refuses while
// one is open.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, int& rc) {
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SpoolConnection::SpoolConnection(const fs::path& db_path, std::string step)
    : step_(std::move(step)) {
  const int rc = sqlite3_open_v2(
      harness::path_to_utf8(db_path).c_str(), &db_,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is copied first because it belongs to the handle, and the closing is done here
    // because the destructor does not run when a constructor throws.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    fail_step(message);
  }
  sqlite3_busy_timeout(db_, 5000);  // wait out a lock the tool may still hold
}

SpoolConnection::~SpoolConnection() {
  sqlite3_close(db_);
}

void SpoolConnection::execute_batch(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied and freed before fail_step, which does not
    // return.
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    fail_step(text);
  }
}

void SpoolConnection::insert_message(std::string_view from_id, std::string_view body,
                                     std::int64_t created_at, std::int64_t ttl_seconds) {
  int rc = SQLITE_OK;
  const Statement stmt(db_, std::string(contract::kInsertMessage).c_str(), rc);
  if (rc != SQLITE_OK) fail_with(rc);
  // Parameters are numbered from 1 and must match the order in kInsertMessage. The explicit length
  // carries text with zero bytes whole, and SQLITE_TRANSIENT makes SQLite take its own copy.
  sqlite3_bind_text(stmt.get(), 1, from_id.data(), static_cast<int>(from_id.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 3, created_at);
  sqlite3_bind_int64(stmt.get(), 4, ttl_seconds);
  if (rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) fail_with(rc);
}

// Returns the first column of the first row of whatever query it is given; further rows are not
// looked at.
std::int64_t SpoolConnection::count(const char* sql) {
  int rc = SQLITE_OK;
  const Statement stmt(db_, sql, rc);
  if (rc != SQLITE_OK) fail_with(rc);
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE is no error, so SQLite has no useful message for it and the text is supplied
    // here.
    if (rc == SQLITE_DONE) fail_step("query returned no rows");
    fail_with(rc);
  }
  // sqlite3_column_int64 would quietly turn NULL or non-numeric text into 0, so a max() over an
  // empty table would pass for a real zero.
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) {
    fail_step("query result is not an integer");
  }
  return sqlite3_column_int64(stmt.get(), 0);
}

void SpoolConnection::fail_with(int rc) {
  // sqlite3_errmsg describes the connection's latest call, so no other SQLite call may come
  // between the failure and this one.
  fail_step(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

void SpoolConnection::fail_step(const std::string& message) const {
  log_failed_step(step_);
  harness::fail(message);
}

}  // namespace promises
