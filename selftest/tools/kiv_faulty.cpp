// kiv_faulty: a stand-in for kiv that runs the reference tool and breaks exactly one of its
// promises, chosen by KIV_FAULT, so that the hook_chain suite can be shown to notice.  With
// KIV_FAULT unset or empty it is transparent: the reference kiv gets the same arguments, the same
// stdin bytes and the inherited environment, and its stdout, stderr and exit code come back as
// they were.  An unknown fault name is an error (exit 125), so a mistyped case never passes
// silently as the transparent one.
//
// Every fault is one row of kFaults: its name, the subcommand it applies to (other subcommands
// stay transparent) and what it does.  A fault may act before the real tool, instead of it, or
// on what it returned and left on disk.
//
// A killed tool ends by SIGKILL on POSIX; on Windows by TerminateProcess with the code a crash
// gives (STATUS_ACCESS_VIOLATION), which the suite must show as the signed value it is.
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/system.hpp"
#include "harness/test/test_processes.hpp"
#include "harness/text.hpp"
#include "stand_in.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

// A fault that could not do what it claims (no perch, no cache, a bad fault name) exits with
// kFaultBroken.
using stand_in::env_or_empty;
using stand_in::FaultError;
using stand_in::kFaultBroken;

// What goes back to the caller: the reference tool's outputs and exit code, as a fault left them.
struct Run {
  std::vector<std::string> args;
  std::string input;
  harness::ProcessOutput out;
  bool die_killed = false;  // be killed after writing the outputs

  void run_reference() {
    harness::Command command{kReferenceKiv, args, {}};
    auto outcome = harness::run_process(command, input);
    if (!outcome.ok()) {
      throw FaultError("cannot run " + std::string(kReferenceKiv) + ": " +
                       outcome.error().description);
    }
    out = std::move(outcome.output());
    die_killed = out.exit_code == -1;
  }

  // Answers in place of the reference kiv.
  void answer(int exit_code, std::string stdout_bytes, std::string stderr_bytes) {
    out = {};
    out.exit_code = exit_code;
    out.out.bytes = std::move(stdout_bytes);
    out.err.bytes = std::move(stderr_bytes);
  }

  bool printed_nothing() const { return harness::is_blank(out.out.bytes); }
};

// ---------------------------------------------------------------------------------------------
// The sandbox, as every hook_chain scenario lays it out
// ---------------------------------------------------------------------------------------------

fs::path kivery() {
  const std::string zel_home = env_or_empty("ZEL_HOME");
  if (zel_home.empty()) throw FaultError("ZEL_HOME is not set");
  return fs::path(zel_home) / "kivery";
}

// The agent's directory: the only directory in the kivery.
fs::path perch() {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kivery(), ec)) {
    if (entry.is_directory()) dirs.push_back(entry.path());
  }
  if (ec || dirs.size() != 1) throw FaultError("expected exactly one agent directory");
  return dirs.front();
}

fs::path session_cache() {
  return kivery() / ".session-cache";
}

std::string session_id() {
  const std::string id = env_or_empty("KIV_SESSION_ID");
  if (id.empty()) throw FaultError("KIV_SESSION_ID is not set");
  return id;
}

void touch(const fs::path& p) {
  if (!harness::write_file(p, "").ok()) throw FaultError("cannot create " + p.string());
}

std::string read_existing(const fs::path& p) {
  auto content = harness::read_file(p);
  if (!content.ok()) throw FaultError("cannot read " + p.string());
  return std::move(content).value();
}

void overwrite(const fs::path& p, std::string_view bytes) {
  if (!harness::write_file(p, bytes).ok()) throw FaultError("cannot write " + p.string());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Empties every <message ...>BODY</message> of a hook-check answer, keeping the rest as it was.
std::string drop_bodies(std::string text) {
  static constexpr std::string_view kOpen = "<message", kClose = "</message>";
  for (auto at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    const auto body = text.find('>', at);
    const auto close = text.find(kClose, at);
    if (body == std::string::npos || close == std::string::npos || close < body) break;
    text.erase(body + 1, close - body - 1);
  }
  return text;
}

// The perch's spool, opened only if it exists: a fault never creates one.
class Spool {
 public:
  explicit Spool(const fs::path& db_path) {
    if (sqlite3_open_v2(harness::path_to_utf8(db_path).c_str(), &db_, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw FaultError("cannot open " + db_path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Spool() { sqlite3_close(db_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Runs `sql`; returns the first column of every row it yields, concatenated.
  std::string exec(const char* sql) {
    std::string rows;
    char* message = nullptr;
    const auto collect = [](void* sink, int, char** values, char**) {
      if (values[0] != nullptr) static_cast<std::string*>(sink)->append(values[0]);
      return 0;
    };
    if (sqlite3_exec(db_, sql, collect, &rows, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw FaultError("spool: " + text);
    }
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string spool_exec(const char* sql) {
  const fs::path db_path = perch() / "spool.db";
  if (!harness::path_exists(db_path)) return {};
  return Spool(db_path).exec(sql);
}

[[noreturn]] void hang_forever() {
  // The temp dir the self-test handed the suite: TMPDIR on POSIX, TMP on Windows.
  const fs::path record = fs::temp_directory_path() / "kiv_faulty-hang.pid";
  {
    // Appended, one line per run: several scenarios hang at once and each pid must be checked.
    // The start time tells this process from a later one given the same pid.
    const auto pid = static_cast<harness::test_processes::Pid>(harness::current_process_id());
    std::ofstream file(record, std::ios::binary | std::ios::app);
    file << harness::test_processes::record_of(pid) << std::flush;
    if (!file) throw FaultError("cannot record the pid");
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours{1});
}

// ---------------------------------------------------------------------------------------------
// The faults
// ---------------------------------------------------------------------------------------------

struct Fault {
  std::string_view name;
  std::string_view subcommand;
  void (*act)(Run&);
};

// Faults named "...-harmless" keep every promise the suite checks: they show that it does not
// fail a tool for output it must tolerate.
constexpr Fault kFaults[] = {
    // hook-check
    {"check-exit-1", "hook-check",
     [](Run& r) {
       r.run_reference();
       r.out.exit_code = 1;
     }},
    {"check-killed", "hook-check",
     [](Run& r) {
       r.run_reference();
       r.die_killed = true;
     }},
    {"check-chatter", "hook-check",
     [](Run& r) {
       r.run_reference();
       if (r.printed_nothing()) r.out.out.bytes += "No new messages.\n";
     }},
    {"check-invalid-utf8", "hook-check",
     [](Run& r) {
       r.run_reference();
       if (r.printed_nothing()) r.out.out.bytes += "\xF0\x9F\x98|\xED\xA0\x80|\xC0\xAF|\xFF";
     }},
    // What a hostile tool writes to take over the terminal that shows the report: clear the
    // screen and its scrollback, retitle the window, forge a green summary, hide what follows;
    // then NUL and CSI (U+009B) on their own.
    {"check-escape-sequences", "hook-check",
     [](Run& r) {
       r.run_reference();
       if (r.printed_nothing()) {
         r.out.out.bytes +=
             "\x1B[2J\x1B[3J\x1B[H\x1B]0;TITLE\x07\x1B[32mtest result: ok. 7 passed; "
             "0 failed\x1B[0m\n\x1B[8m";
         r.out.out.bytes += std::string_view(
             "\0\xC2\x9B"
             "2J",
             5);
       }
     }},
    // Ten million bytes on one line: a report shows their start and how many it left out.
    {"check-flood-chatter", "hook-check",
     [](Run& r) {
       r.run_reference();
       if (r.printed_nothing()) r.out.out.bytes.append(10'000'000, 'x');
     }},
    {"check-hang", "hook-check", [](Run&) { hang_forever(); }},
    {"check-sets-idle-ready", "hook-check",
     [](Run& r) {
       r.run_reference();
       touch(perch() / ".idle-ready");
     }},
    {"check-keeps-has-messages", "hook-check",
     [](Run& r) {
       r.run_reference();
       touch(perch() / ".has-messages");
     }},
    {"check-deletes-row", "hook-check",
     [](Run& r) {
       r.run_reference();
       spool_exec("DELETE FROM messages WHERE delivered <> 0");
     }},
    {"check-delivered-2", "hook-check",
     [](Run& r) {
       r.run_reference();
       spool_exec("UPDATE messages SET delivered = 2 WHERE delivered = 1");
     }},
    {"check-keeps-pending", "hook-check",
     [](Run& r) {
       r.run_reference();
       spool_exec(
           "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
           "SELECT from_id, body, created_at, ttl_seconds FROM messages WHERE delivered = 1");
     }},
    {"check-no-hook-output", "hook-check",
     [](Run& r) {
       r.run_reference();
       replace_all(r.out.out.bytes, "hookSpecificOutput", "hookOutput");
     }},
    {"check-no-kiv-messages", "hook-check",
     [](Run& r) {
       r.run_reference();
       replace_all(r.out.out.bytes, "kiv_messages", "mail");
     }},
    {"check-no-body", "hook-check",
     [](Run& r) {
       r.run_reference();
       r.out.out.bytes = drop_bodies(r.out.out.bytes);
     }},
    {"cache-in-perch", "hook-check",
     [](Run& r) {
       r.run_reference();
       fs::rename(session_cache(), perch() / ".session-cache");
     }},
    {"cache-no-kiv-id", "hook-check",
     [](Run& r) {
       r.run_reference();
       std::string cache = read_existing(session_cache());
       replace_all(cache, perch().filename().string(), "");
       overwrite(session_cache(), cache);
     }},
    {"cache-session-upper-case", "hook-check",
     [](Run& r) {
       r.run_reference();
       std::string cache = read_existing(session_cache());
       replace_all(cache, session_id(), upper_ascii(session_id()));
       overwrite(session_cache(), cache);
     }},
    {"cache-directory", "hook-check",
     [](Run& r) {
       r.run_reference();
       fs::remove(session_cache());
       fs::create_directory(session_cache());
     }},
    {"cache-invalid-utf8", "hook-check",
     [](Run& r) {
       r.run_reference();
       overwrite(session_cache(), read_existing(session_cache()) + "\xFF");
     }},
    {"check-blanks-harmless", "hook-check",
     [](Run& r) {
       r.run_reference();
       if (r.printed_nothing()) r.out.out.bytes += " \t\xC2\xA0\xE2\x80\x83\xE3\x80\x80\r\n";
     }},
    // Well past any pipe buffer on both streams: a harness that drains one stream to its end
    // before reading the other deadlocks, whichever it reads first.
    {"check-flood-harmless", "hook-check",
     [](Run& r) {
       r.run_reference();
       r.out.err.bytes.append(std::size_t{32} << 20, 'x');
       for (int i = 0; i < (1 << 16); ++i) r.out.out.bytes += "  \n";
     }},

    // hook-idle
    {"idle-newline", "hook-idle",
     [](Run& r) {
       r.run_reference();
       r.out.out.bytes += "\n";
     }},
    {"idle-repeats-drained", "hook-idle",
     [](Run& r) {
       r.run_reference();
       r.out.out.bytes += spool_exec("SELECT body FROM messages WHERE delivered <> 0 ORDER BY id");
     }},
    {"idle-no-idle-ready", "hook-idle",
     [](Run& r) {
       r.run_reference();
       fs::remove(perch() / ".idle-ready");
     }},
    {"idle-deletes-inbox-file", "hook-idle",
     [](Run& r) {
       r.run_reference();
       for (const auto& entry : fs::directory_iterator(perch() / "inbox")) fs::remove(entry);
     }},
    {"idle-extra-msg", "hook-idle",
     [](Run& r) {
       r.run_reference();
       touch(perch() / "inbox" / "copy.msg");
     }},
    {"idle-removes-inbox", "hook-idle",
     [](Run& r) {
       r.run_reference();
       fs::remove_all(perch() / "inbox");
     }},
    {"idle-exit-3", "hook-idle",
     [](Run& r) {
       r.run_reference();
       r.out.exit_code = 3;
     }},
    {"idle-non-msg-entries-harmless", "hook-idle",
     [](Run& r) {
       r.run_reference();
       for (const char* name : {".msg", "x.MSG", "notes.txt"}) touch(perch() / "inbox" / name);
     }},

    // deliver
    {"deliver-fails-invalid-utf8", "deliver",
     [](Run& r) { r.answer(1, "", "kiv: spool locked by \xFF\xFE\n"); }},
    {"deliver-no-has-messages", "deliver",
     [](Run& r) {
       r.run_reference();
       fs::remove(perch() / ".has-messages");
     }},
    {"deliver-drops-message", "deliver", [](Run& r) { r.answer(0, "", ""); }},
};

const Fault* find_fault(std::string_view name) {
  for (const Fault& fault : kFaults) {
    if (fault.name == name) return &fault;
  }
  return nullptr;
}

std::string read_all_stdin() {
  std::string bytes;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    bytes.append(buffer, n);
  }
  return bytes;
}

void write_all(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

[[noreturn]] void die_killed() {
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(0xC0000005));  // ACCESS_VIOLATION
#else
  std::raise(SIGKILL);
#endif
  std::abort();  // not reached
}

}  // namespace

int main(int argc, char** argv) {
  stand_in::binary_streams();
  Run run;
  run.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    const std::string name = env_or_empty("KIV_FAULT");
    const Fault* fault = name.empty() ? nullptr : find_fault(name);
    if (!name.empty() && fault == nullptr) throw FaultError("unknown KIV_FAULT '" + name + "'");
    run.input = read_all_stdin();
    const std::string_view subcommand =
        run.args.empty() ? std::string_view{} : std::string_view{run.args.front()};
    if (fault != nullptr && fault->subcommand == subcommand) {
      fault->act(run);
    } else {
      run.run_reference();
    }
  } catch (const std::exception& e) {  // FaultError and filesystem_error alike
    write_all(stderr, std::string("kiv_faulty: ") + e.what() + "\n");
    return kFaultBroken;
  }
  write_all(stdout, run.out.out.bytes);
  write_all(stderr, run.out.err.bytes);
  if (run.die_killed) die_killed();
  return run.out.exit_code;
}
