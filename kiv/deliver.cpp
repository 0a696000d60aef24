// deliver: reads the whole body first (a sender still writing never meets a closed pipe), checks
// both ids, the body and the recipient's perch, appends the message to the recipient's spool and
// raises .has-messages only after the row is committed, so a hook-check that sees the flag finds
// the row.
#include <utility>

#include "kiv/commands.hpp"
#include "kiv/ids.hpp"
#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/session.hpp"
#include "kiv/spool.hpp"

namespace kiv {

namespace {

int refuse(Output& err, const std::string& why) {
  warn(err, why + "; nothing delivered");
  return 1;
}

}  // namespace

int deliver(const std::string& recipient, const std::string& sender, const Environment& env,
            Streams io) {
  const InputText body = read_input(io.in, kMaxBodyBytes);
  const std::pair<const char*, const std::string*> ids[] = {{"recipient", &recipient},
                                                            {"sender", &sender}};
  for (const auto& [role, id] : ids) {
    if (const std::string problem = id_problem(*id); !problem.empty()) {
      warn(io.err, std::string("invalid ") + role + " id " + json_quoted(*id) + ": it " + problem);
      return 2;
    }
  }
  if (body.failed) return refuse(io.err, "cannot read the message body");
  if (body.over_limit) return refuse(io.err, "the message body is larger than 1 MiB");
  if (!is_valid_utf8(body.bytes)) return refuse(io.err, "the message body is not valid UTF-8");

  const auto root_path = data_root(env);
  if (!root_path) return refuse(io.err, "no data directory: set ZEL_HOME or HOME");
  std::error_code ec;
  const sys::Dir root = sys::Dir::open_root(*root_path, ec);
  sys::Dir kivery, perch;
  if (!ec) kivery = root.sub(kKiveryDir, ec);
  if (!ec) perch = kivery.sub(recipient, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return refuse(io.err, "no such agent: " + recipient);
  }
  if (ec) {
    return refuse(io.err,
                  (*root_path / kKiveryDir / recipient).string() + ": " + sys::describe(ec));
  }
  if (perch.stat(kInfoFile, ec).kind != sys::Kind::regular) {
    return refuse(io.err, "no such agent: " + recipient);
  }

  // The spool is made here, private to the user, so that SQLite only ever opens a file that is
  // already there and regular; its journals take the file's permissions.
  const fs::path spool_path = perch.path() / kSpoolFile;
  const sys::Stat spool = perch.stat(kSpoolFile, ec);
  if (!ec && spool.kind == sys::Kind::missing) {
    ec = perch.create(kSpoolFile, "");
    if (ec == std::errc::file_exists) ec.clear();
  } else if (!ec && spool.kind != sys::Kind::regular) {
    ec = spool.kind == sys::Kind::link ? sys::Fault::symlink : sys::Fault::not_regular;
  }
  if (ec) return refuse(io.err, spool_path.string() + ": " + sys::describe(ec));

  std::string error;
  bool busy = false;
  const std::int64_t now = sys::wall_clock_ns() / 1000000000;
  if (!append_message(perch, sender, body.bytes, now, error, busy)) {
    if (busy) {
      return refuse(io.err, spool_path.string() + ": still locked by another process after " +
                                std::to_string(kDeliverBusyTimeoutMs / 1000) + " s (" + error +
                                ")");
    }
    return refuse(io.err, spool_path.string() + ": " + error);
  }
  // The message is stored, and its next hook-check shows it whatever the flag says: a failure
  // from here on is told but is no failure of the delivery, which a sender that retries would
  // otherwise send twice.
  ec = perch.create(kHasMessagesFlag, "");
  if (ec && ec != std::errc::file_exists) {
    warn(io.err, "message stored, but " + recipient + " was not told: cannot create " +
                     (perch.path() / kHasMessagesFlag).string() + ": " + sys::describe(ec));
  }
  return 0;
}

}  // namespace kiv
