// hook-check and hook-idle.  Both find the session's agent; hook-check then hands over what is
// waiting in the spool and the inbox.  Its order is what keeps messages safe:
//   1. the spool's write lock is taken and the pending rows read (a corrupt spool stops here,
//      before anything has changed);
//   2. .has-messages comes down while that lock is held, so a deliver that commits later raises it
//      again, and before the inbox is listed, so no file behind a lowered flag is missed;
//   3. inbox files are read, then claimed by rename;
//   4. the rows are marked delivered, the document is printed and flushed, and only then is the
//      transaction committed.  A crash before the commit rolls the rows back, so a message can at
//      worst be shown twice, never lost; an output error also puts claimed files back.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.hpp"
#include "error.hpp"
#include "files.hpp"
#include "inbox.hpp"
#include "render.hpp"
#include "session.hpp"
#include "spool.hpp"

namespace kiv {

namespace {

using Json = nlohmann::ordered_json;

// The document's "session_id", else KIV_SESSION_ID.
std::string session_id(const std::string& document_text, const Environment& env) {
  if (document_text.find_first_not_of(" \t\r\n") != std::string::npos) {
    const Json document = Json::parse(document_text, nullptr, false);
    if (document.is_discarded()) throw KivError("the hook document on stdin is not valid JSON");
    if (!document.is_object()) throw KivError("the hook document on stdin is not a JSON object");
    const auto session = document.find("session_id");
    if (session != document.end()) {
      if (!session->is_string()) throw KivError("the hook document's session_id is not a string");
      if (!session->get_ref<const std::string&>().empty()) return session->get<std::string>();
    }
  }
  if (env.session_id.empty()) {
    throw KivError("no session id: neither the hook document nor KIV_SESSION_ID names one");
  }
  return env.session_id;
}

Perch locate(const Environment& env, Streams io) {
  const std::string session = session_id(read_all(io.in), env);
  const auto root = data_root(env);
  if (!root) throw KivError("no data directory: set ZEL_HOME or HOME");
  const fs::path kivery = kivery_dir(*root);
  std::error_code ec;
  if (!fs::is_directory(kivery, ec)) throw KivError("no kivery at " + utf8(kivery));
  auto perch = find_agent(kivery, session, io.err);
  if (!perch) throw KivError("no agent for session " + json_quoted(session));
  return std::move(*perch);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lowers .has-messages and raises it again unless the hand-over completes: whatever made it stop
// early left messages waiting.
class FlagLowered {
 public:
  explicit FlagLowered(fs::path flag) : flag_(std::move(flag)), was_up_(lower_flag(flag_)) {}
  ~FlagLowered() {
    if (!was_up_ || done_) return;
    try {
      raise_flag(flag_);
    } catch (...) {
    }
  }
  FlagLowered(const FlagLowered&) = delete;
  FlagLowered& operator=(const FlagLowered&) = delete;

  void done() { done_ = true; }

 private:
  fs::path flag_;
  bool was_up_;
  bool done_ = false;
};

template <typename Body>
int as_hook(Streams io, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    io.err << "kiv: " << e.what() << '\n';
  } catch (...) {
    io.err << "kiv: unexpected error\n";
  }
  return 0;
}

}  // namespace

int hook_check(const Environment& env, Streams io) {
  return as_hook(io, [&] {
    const Perch perch = locate(env, io);
    const fs::path db = perch.dir / kSpoolFile;
    std::optional<SpoolDrain> spool;
    if (entry_exists(db)) spool.emplace(db, unix_now());
    FlagLowered has_messages(perch.dir / kHasMessagesFlag);
    std::vector<InboxFile> waiting = read_inbox(perch.dir);
    lower_flag(perch.dir / kIdleReadyFlag);

    std::vector<Message> messages;
    if (spool) messages = spool->messages();
    const std::vector<ClaimedFile> claimed = claim(perch.dir, std::move(waiting), io.err);
    for (const ClaimedFile& file : claimed) messages.push_back(file.message);

    if (!messages.empty()) {
      try {
        if (spool) spool->mark_delivered();
        io.out << render_hook_output(messages) << std::flush;
        if (!io.out) throw KivError("cannot write the hook output; messages kept for later");
      } catch (...) {
        unclaim(claimed);
        throw;
      }
    }
    if (spool) spool->commit();
    has_messages.done();
  });
}

int hook_idle(const Environment& env, Streams io) {
  return as_hook(io, [&] { raise_flag(locate(env, io).dir / kIdleReadyFlag); });
}

}  // namespace kiv
