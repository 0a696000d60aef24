// Test fixtures; they talk to SQLite and the file system directly rather than through kiv_core,
// so a fault in kiv cannot hide itself in its own test setup.
#include "kiv/test/test_support.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "build_paths.hpp"
#include "harness/process.hpp"
#include "kiv/commands.hpp"
#include "kiv/spool.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kiv::test {

namespace {

// Builds the state a test starts from, runs kiv on it and reads back what became of it.
// Directories and files are written directly, and spool rows go through short-lived SQLite
// connections whose wrappers release them on scope exit. kiv then runs either in this process,
// with strings in place of its streams, or as a child process, and both ways end in the same
// Outcome. Fixture errors are thrown as std::runtime_error, whereas a child that fails to run is
// reported in its Outcome.
struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const fs::path& path) {
    if (sqlite3_open_v2(path.string().c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path.string());
    }
    // A lock held by another connection is waited for, up to 5 seconds, instead of failing the
    // statement at once.
    sqlite3_busy_timeout(handle, 5000);
  }
  ~Db() { sqlite3_close_v2(handle); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
};

// Declare it after its Db: locals are destroyed in reverse order, so the statement is finalized
// before the connection is closed.
struct Stmt {
  sqlite3_stmt* handle = nullptr;
  Stmt(const Db& db, const char* sql) {
    if (sqlite3_prepare_v2(db.handle, sql, -1, &handle, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db.handle));
    }
  }
  ~Stmt() { sqlite3_finalize(handle); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// A NULL column becomes an empty string. The length comes from SQLite, not from a terminator, so a
// body with an embedded NUL byte is returned whole.
std::string text(sqlite3_stmt* statement, int column) {
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return value ? std::string(value, sqlite3_column_bytes(statement, column)) : std::string();
}

}  // namespace

TempHome::TempHome() {
  std::random_device entropy;
  path_ = fs::temp_directory_path() /
          ("kiv-test-" + std::to_string(entropy()) + "-" + std::to_string(entropy()));
  fs::create_directories(path_);
}

TempHome::~TempHome() {
  std::error_code ec;
  // A test may have taken the owner's rights away, which would make the removal fail. Both calls
  // use the error_code form, since a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
#ifdef _WIN32
  // Shared for deletion too, as kiv opens what it reads: a file that a reader holds open without
  // it can be neither replaced nor removed, so a test's reader would stop the very writes it
  // watches.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + path.string());
  std::string content;
  char buffer[8192];
  DWORD got = 0;
  BOOL ok = TRUE;
  // A successful read of 0 bytes is the end of the file, while a failed one leaves ok false; the
  // check after CloseHandle tells the two apart.
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0) {
    content.append(buffer, got);
  }
  CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot read " + path.string());
  return content;
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
#endif
}

fs::path make_perch(const fs::path& kivery, const std::string& id, const std::string& session_id) {
  const fs::path perch = kivery / id;
  // Creates the parents as well, so neither the perch nor the kivery directory has to exist
  // beforehand.
  fs::create_directories(perch / "inbox");
  nlohmann::ordered_json info;
  info["kiv_id"] = id;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  info["pid"] = 4242;
  info["session_id"] = session_id;
  info["state"] = "listener";
  write_file(perch / "info.json", info.dump());
  write_file(perch / "ready", "");
  return perch;
}

Snapshot snapshot(const fs::path& root) {
  Snapshot entries;
  // Never through a link and never into a FIFO: hostile trees hold both.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    // The status of the entry itself, not of a link's target: a link to a directory is recorded as
    // a link with its target, so retargeting it changes the snapshot.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      entries[name] = "<link to " + fs::read_symlink(entry.path()).generic_string() + ">";
    } else if (fs::is_directory(status)) {
      entries[name] = "<dir>";
    } else if (!fs::is_regular_file(status)) {
      entries[name] = "<special>";
    } else {
      try {
        entries[name] = read_file(entry.path());
      } catch (const std::exception&) {  // e.g. a file a test made unreadable
        // The size can still be had without read permission, so a change in length shows up even
        // here.
        entries[name] = "<unreadable, " + std::to_string(entry.file_size()) + " bytes>";
      }
    }
  }
  return entries;
}

std::int64_t add_row(const fs::path& db_path, const std::string& from_id, const std::string& body,
                     std::int64_t created_at, std::int64_t ttl_seconds, std::int64_t delivered) {
  const Db db(db_path);
  if (sqlite3_exec(db.handle, kCreateMessagesTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.handle));
  }
  const Stmt insert(db,
                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)");
  // The explicit length keeps embedded NUL bytes, and SQLITE_TRANSIENT makes SQLite take its own
  // copy of the text.
  sqlite3_bind_text(insert.handle, 1, from_id.data(), static_cast<int>(from_id.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.handle, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert.handle, 3, created_at);
  sqlite3_bind_int64(insert.handle, 4, ttl_seconds);
  sqlite3_bind_int64(insert.handle, 5, delivered);
  if (sqlite3_step(insert.handle) != SQLITE_DONE) {
    throw std::runtime_error(sqlite3_errmsg(db.handle));
  }
  return sqlite3_last_insert_rowid(db.handle);
}

// Rows come in id order. The open creates a missing database file, but then the query throws
// because there is no messages table.
std::vector<SpoolRow> rows(const fs::path& db_path) {
  const Db db(db_path);
  const Stmt query(db, "SELECT id, from_id, body, delivered FROM messages ORDER BY id");
  std::vector<SpoolRow> result;
  while (sqlite3_step(query.handle) == SQLITE_ROW) {
    result.push_back({sqlite3_column_int64(query.handle, 0), text(query.handle, 1),
                      text(query.handle, 2), sqlite3_column_int64(query.handle, 3)});
  }
  return result;
}

void set_journal_mode(const fs::path& db_path, const std::string& mode) {
  const Db db(db_path);
  const std::string sql = "PRAGMA journal_mode = " + mode;
  if (sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.handle));
  }
}

namespace {

// Hands out the text piece by piece and then 0 for the end: 10 bytes read through a 4-byte buffer
// come as 4, 4, 2, 0. It keeps a reference, so the string must outlive it, as run_here()'s
// parameter does.
class TextInput : public Input {
 public:
  explicit TextInput(const std::string& text) : text_(text) {}
  long read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer);
    at_ += n;
    return static_cast<long>(n);
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

class TextOutput : public Output {
 public:
  explicit TextOutput(bool broken = false) : broken_(broken) {}
  bool write(std::string_view bytes) override {
    // Refuses before appending, so the Outcome of a broken stdout has an empty out.
    if (broken_) return false;
    text.append(bytes);
    return true;
  }
  std::string text;

 private:
  bool broken_;
};

}  // namespace

// Only stdout can be broken; stderr is still collected, so a test can read how kiv reports the
// failure. No time bound applies here.
Outcome run_here(const std::vector<std::string>& args, const Environment& env,
                 const std::string& input, bool broken_stdout) {
  TextInput in(input);
  TextOutput out(broken_stdout), err;
  const int code = run(args, env, {in, out, err});
  return {code, out.text, err.text};
}

Outcome run_kiv(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& unset, std::chrono::milliseconds bound) {
  return run_kiv_under({}, args, input, env, unset, bound);
}

Outcome run_kiv_under(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset, std::chrono::milliseconds bound) {
  std::vector<std::string> line = wrapper;
  line.push_back(kReferenceKiv);
  line.insert(line.end(), args.begin(), args.end());
  // The first word is the program and the rest its arguments. With the wrapper {strace, -f} and
  // the argument deliver, strace is started with -f, the kiv path and deliver; with an empty
  // wrapper kiv itself comes first. The line holds at least the kiv path, so begin() + 1 is valid.
  const harness::Command command{line.front(), {line.begin() + 1, line.end()}, env, unset};
  harness::RunOutcome outcome = harness::run_process(command, input, bound);
  if (outcome.ok()) {
    harness::ProcessOutput& output = outcome.output();
    return {output.exit_code, std::move(output.out.bytes), std::move(output.err.bytes)};
  }
  const harness::RunError& error = outcome.error();
  // What the child wrote before the run broke off is kept for the test's message. A timeout is
  // told by timed_out alone; the stages below add their description to err.
  Outcome result{-1, error.partial.out.bytes, error.partial.err.bytes};
  result.timed_out = error.stage == harness::RunStage::TimedOut;
  if (error.stage == harness::RunStage::Spawn || error.stage == harness::RunStage::Write ||
      error.stage == harness::RunStage::Wait) {
    result.err += "[run failed: " + error.description + "]";
  }
  return result;
}

}  // namespace kiv::test
