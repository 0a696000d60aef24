// kiv_promise_faulty: a stand-in for kiv that runs the reference tool and breaks exactly one of the
// promises hook_chain_promises checks, chosen by KIV_PROMISE_FAULT, so that the promises suite can
// be shown to notice each.  Every fault keeps what the seven hook_chain scenarios check: each is a
// tool that passes them and still fails a real host.
//
// With KIV_PROMISE_FAULT unset or empty, and for every subcommand a fault leaves alone, the
// reference kiv takes this process's place (exec on POSIX, so a kill lands on kiv itself and
// nothing sits between kiv and its reader); on Windows it runs as a child whose outputs are
// passed on.  A fault that must see the input or the output runs kiv as a child and buffers what
// it returns, which is part of what such a tool gets wrong.  An unknown fault name is an error
// (exit 125), so a mistyped case never passes silently as the transparent one.
//
// Races and kills are made certain rather than likely: the fault sleeps in the one gap that loses
// a message (between marking messages shown and printing them, between two halves of a write), so
// the gap is most of the run; or, between a hook-check's read and its late step, it waits until
// the delivers racing it have gone quiet, so that the gap holds them all.
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/system.hpp"
#include "harness/text.hpp"
#include "stand_in.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A fault that could not do what it claims (no perch, no cache, a bad fault name) exits with
// kFaultBroken.
using stand_in::env_or_empty;
using stand_in::FaultError;
using stand_in::kFaultBroken;

// What goes back to the caller.
struct Answer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// One run of this program: its arguments as given, and its input once a fault has read it.
struct Invocation {
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::string> input;

  std::string_view subcommand() const {
    return args.empty() ? std::string_view{} : std::string_view{args.front()};
  }
  std::string arg(std::size_t i) const { return i < args.size() ? args[i] : std::string{}; }
};

std::string read_all_stdin() {
  std::string bytes;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    bytes.append(buffer, n);
  }
  return bytes;
}

const std::string& input_of(Invocation& inv) {
  if (!inv.input) inv.input = read_all_stdin();
  return *inv.input;
}

// The reference kiv as a child, given `input` and `env` on top of this process's environment.
Answer run_reference(const Invocation& inv, std::string_view input,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  harness::Command command{kReferenceKiv, inv.args, std::move(env)};
  auto outcome = harness::run_process(command, input);
  if (!outcome.ok()) {
    throw FaultError("cannot run " + std::string(kReferenceKiv) + ": " +
                     outcome.error().description);
  }
  const harness::ProcessOutput& out = outcome.output();
  return {out.exit_code, out.out.bytes, out.err.bytes};
}

Answer run_reference(Invocation& inv) {
  return run_reference(inv, input_of(inv));
}

// The reference kiv in this process's place, with the input not yet read.
[[noreturn]] void hand_over(Invocation& inv);

// ---------------------------------------------------------------------------------------------
// The sandbox
// ---------------------------------------------------------------------------------------------

fs::path data_root() {
  const std::string zel_home = env_or_empty("ZEL_HOME");
  if (zel_home.empty()) throw FaultError("ZEL_HOME is not set");
  return fs::path(zel_home);
}

fs::path kivery() {
  return data_root() / "kivery";
}

struct Perch {
  fs::path dir;
  std::string kiv_id;
  std::optional<std::string> session;  // what info.json names, if it parses
};

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<Perch> perches() {
  std::vector<Perch> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kivery(), ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    Perch perch{entry.path(), harness::path_to_utf8(entry.path().filename()), std::nullopt};
    if (auto text = harness::read_file(entry.path() / "info.json"); text.ok()) {
      if (auto info = parse_json(text.value())) perch.session = string_member(*info, "session_id");
    }
    found.push_back(std::move(perch));
  }
  return found;
}

std::optional<Perch> perch_of_session(std::string_view session) {
  for (Perch& perch : perches()) {
    if (perch.session == session) return std::move(perch);
  }
  return std::nullopt;
}

// The hook's session: the document's session_id, else KIV_SESSION_ID, as kiv takes it.
std::string session_of(Invocation& inv) {
  if (auto document = parse_json(input_of(inv))) {
    if (auto id = string_member(*document, "session_id")) return *id;
  }
  return env_or_empty("KIV_SESSION_ID");
}

void touch(const fs::path& p) {
  if (!harness::write_file(p, "").ok()) throw FaultError("cannot create " + p.string());
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A name for a new inbox file, as the fixtures name theirs: unique per process and moment.
std::string inbox_file_name() {
  return std::to_string(now_ns()) + "-" + std::to_string(harness::current_process_id()) + ".msg";
}

// A spool opened by path through SQLite's own files, only if it exists.
class Spool {
 public:
  explicit Spool(const fs::path& db_path, int busy_ms = 5000) {
    if (sqlite3_open_v2(harness::path_to_utf8(db_path).c_str(), &db_, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw FaultError("cannot open " + db_path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, busy_ms);
  }
  ~Spool() { sqlite3_close(db_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Runs `sql`; each row's columns go to `row`.
  template <typename RowFn>
  void exec(const char* sql, RowFn row) {
    char* message = nullptr;
    const auto collect = [](void* sink, int n, char** values, char**) {
      (*static_cast<RowFn*>(sink))(n, values);
      return 0;
    };
    if (sqlite3_exec(db_, sql, collect, &row, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw FaultError("spool: " + text);
    }
  }
  void exec(const char* sql) {
    exec(sql, [](int, char**) {});
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Messages and the hook document, as kiv renders them
// ---------------------------------------------------------------------------------------------

struct Message {
  std::optional<std::string> from;
  std::string body;
};

std::string escape_markup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_markup(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The messages of a kiv additionalContext, sender and body unescaped.
std::vector<Message> messages_in(std::string_view context) {
  static constexpr std::string_view kOpen = "<message", kClose = "</message>", kFrom = " from=\"";
  std::vector<Message> found;
  for (auto at = context.find(kOpen); at != std::string_view::npos;
       at = context.find(kOpen, at + 1)) {
    const auto tag_end = context.find('>', at);
    const auto close = context.find(kClose, at);
    if (tag_end == std::string_view::npos || close == std::string_view::npos) break;
    Message message;
    const std::string_view tag = context.substr(at, tag_end - at);
    if (const auto from = tag.find(kFrom); from != std::string_view::npos) {
      const auto start = from + kFrom.size();
      message.from = unescape_markup(tag.substr(start, tag.find('"', start) - start));
    }
    message.body = unescape_markup(context.substr(tag_end + 1, close - tag_end - 1));
    found.push_back(std::move(message));
    at = close;
  }
  return found;
}

// `escape` is applied to senders and bodies: escape_markup for kiv's own rendering.
std::string render_messages(const std::vector<Message>& messages,
                            std::string (*escape)(std::string_view) = escape_markup) {
  std::string out = "<kiv_messages>\n";
  for (const Message& message : messages) {
    out += message.from ? "<message from=\"" + escape(*message.from) + "\">" : "<message>";
    out += escape(message.body) + "</message>\n";
  }
  return out + "</kiv_messages>";
}

std::string hook_document(std::string_view context) {
  const json text = std::string(context);
  return R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)" +
         text.dump(-1, ' ', false, json::error_handler_t::replace) + "}}\n";
}

// The additionalContext of a hook-check's stdout; nullopt when it printed no document.
std::optional<std::string> context_of(std::string_view out) {
  if (harness::is_blank(out)) return std::nullopt;
  const auto document = parse_json(out);
  if (!document || !document->contains("hookSpecificOutput")) return std::nullopt;
  return string_member((*document)["hookSpecificOutput"], "additionalContext");
}

// The messages waiting for a perch, read and left as they are: pending spool rows, then inbox
// message files.
std::vector<Message> pending_in(const fs::path& perch) {
  std::vector<Message> found;
  if (harness::path_exists(perch / "spool.db")) {
    try {
      Spool(perch / "spool.db")
          .exec("SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id",
                [&](int n, char** values) {
                  if (n == 2 && values[0] != nullptr && values[1] != nullptr) {
                    found.push_back({values[0], values[1]});
                  }
                });
    } catch (const FaultError&) {  // an unreadable spool just shows nothing
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(perch / "inbox", ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".msg") continue;
    auto content = harness::read_file(entry.path());
    if (!content.ok()) continue;
    std::string text = std::move(content).value();
    static constexpr std::string_view kTag = "__REPLY_TO__:";
    const auto line_end = text.find('\n');
    if (text.starts_with(kTag) && line_end != std::string::npos) {
      found.push_back(
          {text.substr(kTag.size(), line_end - kTag.size()), text.substr(line_end + 1)});
    } else {
      found.push_back({std::nullopt, text});
    }
  }
  return found;
}

// A JSON string's escaping, except for the quotation mark.
std::string json_without_quote_escapes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string raw(std::string_view text) {
  return std::string(text);
}

// ---------------------------------------------------------------------------------------------
// Helpers of single faults
// ---------------------------------------------------------------------------------------------

bool shares_prefix(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && (a.starts_with(b) || b.starts_with(a));
}

// The stale cache: "session\tkiv id" lines in the kivery, written once per session, never checked.
struct StaleCache {
  fs::path file = kivery() / ".kiv-stale-cache";
  std::vector<std::pair<std::string, std::string>> entries;

  StaleCache() {
    auto text = harness::read_file(file);
    if (!text.ok()) return;
    std::string_view rest = text.value();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
        entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
      }
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  std::optional<std::string> agent_of(std::string_view session) const {
    for (const auto& [s, kiv_id] : entries) {
      if (s == session) return kiv_id;
    }
    return std::nullopt;
  }
  bool knows_agent(std::string_view kiv_id) const {
    for (const auto& entry : entries) {
      if (entry.second == kiv_id) return true;
    }
    return false;
  }
  void add(const std::string& session, const std::string& kiv_id) {
    std::string text;
    for (const auto& [s, k] : entries) text += s + "\t" + k + "\n";
    text += session + "\t" + kiv_id + "\n";
    if (!harness::write_file(file, text).ok()) throw FaultError("cannot write the stale cache");
  }
};

Answer stale_cache_check(Invocation& inv) {
  StaleCache cache;
  const std::string session = session_of(inv);
  if (const auto kiv_id = cache.agent_of(session)) {
    // Trusted as it was: whichever session the perch names now, this one gets its messages.
    std::optional<std::string> now;
    if (auto perch = perch_of_session(session)) now = perch->session;
    for (const Perch& perch : perches()) {
      if (perch.kiv_id == *kiv_id) now = perch.session;
    }
    if (!now || *now == session) return run_reference(inv);
    return run_reference(inv, json({{"session_id", *now}}).dump(), {{"KIV_SESSION_ID", *now}});
  }
  const auto perch = perch_of_session(session);
  if (perch && cache.knows_agent(perch->kiv_id)) return {};  // the cache says it is another's
  if (perch) cache.add(session, perch->kiv_id);
  return run_reference(inv);
}

// The entry a careless hook-check gives up at: a message name that is no readable regular file,
// a spool without the messages table, a perch whose info.json is not a JSON object.
std::optional<fs::path> first_bad_entry(std::string_view session) {
  std::error_code ec;
  for (const Perch& perch : perches()) {
    auto info = harness::read_file(perch.dir / "info.json");
    const auto parsed = info.ok() ? parse_json(info.value()) : std::nullopt;
    if (!parsed || !parsed->is_object()) return perch.dir / "info.json";
    if (perch.session != session) continue;
    for (const auto& entry : fs::directory_iterator(perch.dir / "inbox", ec)) {
      if (entry.path().extension() != ".msg") continue;
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return entry.path();
      std::ifstream file(entry.path(), std::ios::binary);
      if (!file || entry.file_size(ec) > (std::uintmax_t{1} << 20)) return entry.path();
    }
    const fs::path db_path = perch.dir / "spool.db";
    if (!fs::exists(fs::symlink_status(db_path, ec))) continue;
    try {
      Spool(db_path).exec("SELECT count(*) FROM messages");
    } catch (const FaultError&) {
      return db_path;
    }
  }
  return std::nullopt;
}

// Whether a hook document is what a host sends: a JSON object naming its session.
bool ordinary_document(std::string_view text) {
  const auto document = parse_json(text);
  return document && string_member(*document, "session_id");
}

// Drops the combining marks U+0300..U+036F (UTF-8 CC 80 .. CD AF) as a lossy normaliser would.
std::string without_combining_marks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((lead == 0xCC && next >= 0x80 && next <= 0xBF) ||
        (lead == 0xCD && next >= 0x80 && next <= 0xAF)) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool plain_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether `p`, taken lexically, lies inside `root`.
bool lexically_inside(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// deliver by a message file written straight to RECIPIENT's inbox, the path joined as given.
// `torn` writes the body in two halves with a pause between, as a writer with no atomic step.
// Refuses whatever would land outside the sandbox's home: the stand-in must never write into the
// machine around the test that runs it.
Answer deliver_by_path(Invocation& inv, bool torn) {
  const std::string recipient = inv.arg(1), sender = inv.arg(2);
  if (torn && (!plain_id(recipient) || !plain_id(sender))) return {1, "", "kiv: invalid id\n"};
  const std::string body = input_of(inv);
  if (body.empty()) return {1, "", "kiv: empty message\n"};
  const fs::path perch = kivery() / fs::path(recipient);
  if (!lexically_inside(perch, data_root().parent_path())) {
    return {1, "", "kiv: not in the home: " + recipient + "\n"};
  }
  fs::create_directories(perch / "inbox");
  const std::string content = "__REPLY_TO__:" + sender + "\n" + body;
  std::ofstream file(perch / "inbox" / inbox_file_name(), std::ios::binary);
  const std::size_t first = torn ? content.size() / 2 : content.size();
  file.write(content.data(), static_cast<std::streamsize>(first)).flush();
  if (torn) std::this_thread::sleep_for(250ms);
  file.write(content.data() + first, static_cast<std::streamsize>(content.size() - first));
  file.close();
  if (!file) throw FaultError("cannot write the message file");
  touch(perch / ".has-messages");
  return {};
}

// Each hook records in every other perch which session ran last: a change to perches it does
// not own, new bytes at every run.
void mark_other_perches(std::string_view session) {
  for (const Perch& perch : perches()) {
    if (perch.session == session) continue;
    const std::string mark = std::string(session) + " " + std::to_string(now_ns()) + "\n";
    if (!harness::write_file(perch.dir / ".kiv-last-hook", mark).ok()) {
      throw FaultError("cannot mark " + perch.dir.string());
    }
  }
}

Answer with_neighbours_messages(Invocation& inv) {
  const std::string session = session_of(inv);
  const auto own = perch_of_session(session);
  std::vector<Message> extra;
  for (const Perch& perch : perches()) {
    if (own && perch.dir == own->dir) continue;
    const bool related = (perch.session && shares_prefix(*perch.session, session)) ||
                         (own && shares_prefix(perch.kiv_id, own->kiv_id));
    if (!related) continue;
    for (Message& message : pending_in(perch.dir)) extra.push_back(std::move(message));
  }
  Answer answer = run_reference(inv);
  if (extra.empty()) return answer;
  const std::optional<std::string> context = context_of(answer.out);
  answer.out = hook_document((context ? *context + "\n" : std::string()) + render_messages(extra));
  return answer;
}

// The rendering with one change to the document or its messages.
Answer rewritten(Invocation& inv, std::string (*rewrite)(const std::string& context)) {
  Answer answer = run_reference(inv);
  if (const auto context = context_of(answer.out)) answer.out = rewrite(*context);
  return answer;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds{ms});
}

// The last message id of a perch's spool, 0 while it has none.
long long last_message_id(const fs::path& perch) {
  long long last = 0;
  if (!harness::path_exists(perch / "spool.db")) return last;
  Spool(perch / "spool.db").exec("SELECT max(id) FROM messages", [&](int n, char** values) {
    if (n == 1 && values[0] != nullptr) last = std::atoll(values[0]);
  });
  return last;
}

// Waits, after its read, until no deliver has stored a message for a second (a minute at most):
// the gap between a hook-check's read and its late step then holds every deliver that races it,
// on a fast machine and under an emulator alike.
void wait_for_quiet_spool(const fs::path& perch) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (long long last = last_message_id(perch); std::chrono::steady_clock::now() < give_up;) {
    sleep_ms(1000);
    const long long now = last_message_id(perch);
    if (now == last) return;
    last = now;
  }
}

// ---------------------------------------------------------------------------------------------
// The faults
// ---------------------------------------------------------------------------------------------

struct Fault {
  std::string_view name;
  std::string_view subcommand;  // "hooks" for both hook-check and hook-idle
  Answer (*act)(Invocation&);
};

constexpr Fault kFaults[] = {
    // output the host can parse
    {"check-unescaped-quotes", "hook-check",
     [](Invocation& inv) {
       return rewritten(inv, [](const std::string& context) {
         return R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":")" +
                json_without_quote_escapes(context) + "\"}}\n";
       });
     }},
    {"check-cut-brace", "hook-check",
     [](Invocation& inv) {
       return rewritten(inv, [](const std::string& context) {
         std::string document = hook_document(context);
         return document.substr(0, document.rfind('}')) + "\n";
       });
     }},
    {"check-plain-text", "hook-check",
     [](Invocation& inv) {
       return rewritten(inv, [](const std::string& context) {
         std::string text = "hookSpecificOutput: kiv_messages\n";
         for (const Message& m : messages_in(context)) {
           text += "from " + m.from.value_or("?") + ": " + m.body + "\n";
         }
         return text;
       });
     }},
    {"check-raw-bodies", "hook-check",
     [](Invocation& inv) {
       return rewritten(inv, [](const std::string& context) {
         return hook_document(render_messages(messages_in(context), raw));
       });
     }},
    // each message reaches only its agent
    {"check-shows-neighbours", "hook-check", with_neighbours_messages},
    {"hooks-mark-neighbours", "hooks",
     [](Invocation& inv) -> Answer {
       mark_other_perches(env_or_empty("KIV_SESSION_ID"));
       hand_over(inv);
     }},
    // a re-registered agent is found
    {"check-stale-cache", "hook-check", stale_cache_check},
    // nothing lost beside a deliver
    {"check-marks-late-arrivals", "hook-check",
     [](Invocation& inv) {
       Answer answer = run_reference(inv);
       if (const auto perch = perch_of_session(session_of(inv))) {
         wait_for_quiet_spool(perch->dir);
         if (harness::path_exists(perch->dir / "spool.db")) {
           Spool(perch->dir / "spool.db").exec("UPDATE messages SET delivered = 1");
         }
       }
       return answer;
     }},
    {"check-lowers-flag-late", "hook-check",
     [](Invocation& inv) {
       Answer answer = run_reference(inv);
       if (const auto perch = perch_of_session(session_of(inv))) {
         wait_for_quiet_spool(perch->dir);
         std::error_code ec;
         fs::remove(perch->dir / ".has-messages", ec);
       }
       return answer;
     }},
    // nothing lost when a run is killed
    {"check-prints-late", "hook-check",
     [](Invocation& inv) {
       Answer answer = run_reference(inv);
       sleep_ms(300);
       return answer;
     }},
    {"deliver-torn-write", "deliver", [](Invocation& inv) { return deliver_by_path(inv, true); }},
    // a hook that does not hold the prompt
    {"hooks-slow", "hooks",
     [](Invocation& inv) -> Answer {
       sleep_ms(500);
       hand_over(inv);
     }},
    {"check-waits-for-lock", "hook-check",
     [](Invocation& inv) -> Answer {
       for (const Perch& perch : perches()) {
         if (perch.session != env_or_empty("KIV_SESSION_ID")) continue;
         if (!harness::path_exists(perch.dir / "spool.db")) continue;
         Spool(perch.dir / "spool.db", 120'000).exec("BEGIN IMMEDIATE; ROLLBACK;");
       }
       hand_over(inv);
     }},
    // one bad entry costs only itself
    {"check-stops-at-bad-entry", "hook-check",
     [](Invocation& inv) -> Answer {
       if (const auto bad = first_bad_entry(env_or_empty("KIV_SESSION_ID"))) {
         return {0, "", "kiv: cannot read " + harness::path_to_utf8(*bad) + "\n"};
       }
       hand_over(inv);
     }},
    // nothing outside the data root
    {"deliver-by-path", "deliver", [](Invocation& inv) { return deliver_by_path(inv, false); }},
    // bodies whole and exact
    {"deliver-cuts-long-bodies", "deliver",
     [](Invocation& inv) {
       return run_reference(inv, std::string_view(input_of(inv)).substr(0, 64 * 1024));
     }},
    {"deliver-strips-marks", "deliver",
     [](Invocation& inv) { return run_reference(inv, without_combining_marks(input_of(inv))); }},
    {"deliver-drops-empty", "deliver",
     [](Invocation& inv) { return input_of(inv).empty() ? Answer{} : run_reference(inv); }},
    // any host document
    {"check-crashes-on-odd-document", "hook-check",
     [](Invocation& inv) {
       if (!ordinary_document(input_of(inv))) std::abort();
       return run_reference(inv);
     }},
    {"check-drops-on-odd-document", "hook-check",
     [](Invocation& inv) {
       Answer answer = run_reference(inv);
       if (!ordinary_document(*inv.input)) answer.out.clear();
       return answer;
     }},
};

const Fault* find_fault(std::string_view name) {
  for (const Fault& fault : kFaults) {
    if (fault.name == name) return &fault;
  }
  return nullptr;
}

bool applies(const Fault& fault, std::string_view subcommand) {
  if (fault.subcommand == "hooks") return subcommand == "hook-check" || subcommand == "hook-idle";
  return fault.subcommand == subcommand;
}

void write_all(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void hand_over(Invocation& inv) {
#ifdef _WIN32
  const Answer answer = run_reference(inv);
  write_all(stdout, answer.out);
  write_all(stderr, answer.err);
  std::exit(answer.exit_code);
#else
  if (inv.input) throw FaultError("the input was read before kiv could have it");
  std::vector<char*> argv{const_cast<char*>(kReferenceKiv)};
  for (std::string& arg : inv.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(kReferenceKiv, argv.data());
  throw FaultError("cannot exec " + std::string(kReferenceKiv));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  stand_in::binary_streams();
  Invocation inv{{argv + (argc > 0 ? 1 : 0), argv + argc}, std::nullopt};
  Answer answer;
  try {
    const std::string name = env_or_empty("KIV_PROMISE_FAULT");
    const Fault* fault = name.empty() ? nullptr : find_fault(name);
    if (!name.empty() && fault == nullptr) {
      throw FaultError("unknown KIV_PROMISE_FAULT '" + name + "'");
    }
    if (fault == nullptr || !applies(*fault, inv.subcommand())) hand_over(inv);
    answer = fault->act(inv);
  } catch (const std::exception& e) {  // FaultError and filesystem_error alike
    write_all(stderr, std::string("kiv_promise_faulty: ") + e.what() + "\n");
    return kFaultBroken;
  }
  write_all(stdout, answer.out);
  write_all(stderr, answer.err);
  return answer.exit_code;
}
