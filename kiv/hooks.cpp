// hook-check and hook-idle.  Both find the session's agent; hook-check then hands over what is
// waiting.  Its order is what keeps messages safe:
//   1. .has-messages comes down first, so a deliver that commits later raises it again, and no
//      message behind a lowered flag is missed;
//   2. what earlier hook-checks left in the holding place is taken over (handover.hpp);
//   3. pending spool rows are recorded in the holding place and marked delivered in one short
//      transaction, the only time the spool's write lock is held;
//   4. each inbox message file is checked (a regular file within its bound, opened without
//      following links or blocking) and claimed by a move into the holding place;
//   5. the document is written and flushed, and only then do claimed files move on to delivered/
//      and records go.  A crash anywhere leaves the messages in the holding place for the next
//      hook-check, so a message can at worst be shown twice, never lost.
// An entry that cannot be handed over costs only itself: it is left in place, named on stderr at
// every run, and the agent is told of it once (notices.hpp).
#include <optional>

#include "kiv/commands.hpp"
#include "kiv/handover.hpp"
#include "kiv/inbox.hpp"
#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/notices.hpp"
#include "kiv/render.hpp"
#include "kiv/session.hpp"
#include "kiv/spool.hpp"

namespace kiv {

namespace {

// The faults of one hook run, printed on stderr as "kiv: " lines when it ends.
struct Warnings {
  explicit Warnings(Output& err) : err_(err) {}
  ~Warnings() {
    for (const std::string& line : lines) warn(err_, line);
  }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  std::vector<std::string> lines;

 private:
  Output& err_;
};

// The document's "session_id", else KIV_SESSION_ID; std::nullopt (with the reason in `warnings`)
// when neither names one.
std::optional<std::string> session_id(Input& in, const Environment& env,
                                      std::vector<std::string>& warnings) {
  const InputText document = read_input(in, kMaxHookDocumentBytes);
  const std::size_t reported = warnings.size();
  if (document.failed) {
    warnings.push_back("cannot read the hook document on stdin");
  } else if (document.over_limit) {
    warnings.push_back("the hook document on stdin is larger than 8 MiB; not read");
  } else if (document.bytes.find_first_not_of(" \t\r\n") != std::string::npos) {
    TopLevelString session = top_level_string(document.bytes, "session_id");
    if (session.shape == JsonShape::invalid) {
      warnings.push_back("the hook document on stdin is not valid JSON");
    } else if (session.shape == JsonShape::not_object) {
      warnings.push_back("the hook document on stdin is not a JSON object");
    } else if (session.present && !session.is_string) {
      warnings.push_back("the hook document's session_id is not a string");
    } else if (session.is_string && !session.value.empty()) {
      return std::move(session.value);
    }
  }
  if (env.session_id.empty()) {
    // One line says what is wrong: the document's fault, where it had one.
    if (warnings.size() == reported) {
      warnings.push_back("no session id: neither the hook document nor KIV_SESSION_ID names one");
    }
    return std::nullopt;
  }
  return env.session_id;
}

// A session's agent and the data root it was found under.
struct Located {
  sys::Dir root;
  Perch perch;
  std::vector<OtherPerch> others;  // other perches that name the session
};

// The session's agent; std::nullopt for a session that is no agent's, a home without a kivery,
// and faults (which are in `warnings`).
std::optional<Located> locate(const Environment& env, Input& in,
                              std::vector<std::string>& warnings) {
  const auto session = session_id(in, env, warnings);
  if (!session) return std::nullopt;
  const auto root_path = data_root(env);
  if (!root_path) {
    warnings.push_back("no data directory: set ZEL_HOME or HOME");
    return std::nullopt;
  }
  std::error_code ec;
  sys::Dir root = sys::Dir::open_root(*root_path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      warnings.push_back(root_path->string() + ": " + sys::describe(ec));
    }
    return std::nullopt;
  }
  Lookup lookup = find_agent(root, *session, warnings);
  if (!lookup.perch) return std::nullopt;
  return Located{std::move(root), std::move(*lookup.perch), std::move(lookup.others)};
}

std::int64_t unix_now() {
  return sys::wall_clock_ns() / 1000000000;
}

void lower_flag(const sys::Dir& perch, const char* name, std::vector<std::string>& warnings) {
  const std::error_code ec = perch.remove(name);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    warnings.push_back("cannot remove " + (perch.path() / name).string() + ": " +
                       sys::describe(ec));
  }
}

void raise_flag(const sys::Dir& perch, const char* name, std::vector<std::string>& warnings) {
  const std::error_code ec = perch.create(name, "");
  if (ec && ec != std::errc::file_exists) {
    warnings.push_back("cannot create " + (perch.path() / name).string() + ": " +
                       sys::describe(ec));
  }
}

// Lowers .has-messages and raises it again when the run ends with good messages still waiting,
// or ends early for any reason.
class WaitingFlag {
 public:
  WaitingFlag(const sys::Dir& perch, std::vector<std::string>& warnings)
      : perch_(perch), warnings_(warnings) {
    lower_flag(perch_, kHasMessagesFlag, warnings_);
  }
  ~WaitingFlag() {
    if (still_waiting_) raise_flag(perch_, kHasMessagesFlag, warnings_);
  }
  WaitingFlag(const WaitingFlag&) = delete;
  WaitingFlag& operator=(const WaitingFlag&) = delete;

  void settle(bool still_waiting) { still_waiting_ = still_waiting; }

 private:
  const sys::Dir& perch_;
  std::vector<std::string>& warnings_;
  bool still_waiting_ = true;
};

// The spool's part of a hand-over: its rows, whether more may be waiting, and which rows of the
// recovered records the spool still hands out itself.
struct SpoolPart {
  std::vector<SpoolRow> rows;
  bool more = false;
  std::vector<std::int64_t> still_pending;
};

// The line naming a spool that could not be read; a busy one's rows wait for the next prompt.
std::string skipped(const sys::Dir& perch, const std::string& error) {
  return "skipped " + (perch.path() / kSpoolFile).string() + ": " + error +
         (spool_busy(error) ? "; its messages wait for the next prompt" : "");
}

// Takes the spool's pending rows that fit in `budget`.  Rows it could not take (a spool locked
// too long, a record that could not be written on a full disk) still wait.
void drain_pending(const sys::Dir& perch, Spool& spool, const sys::Stat& st, HandOver& hold,
                   Budget& budget, SpoolPart& part, Notices& notices,
                   std::vector<std::string>& warnings) {
  // Records left for later may hold rows still pending, which must not be shown from here too.
  if ((budget.taken_any && budget.left == 0) || hold.records_left_for_later()) {
    part.more = true;
    return;
  }
  bool recorded = true;
  const auto record = [&](const std::vector<SpoolRow>& rows) {
    return recorded = hold.record_rows(rows, warnings);
  };
  std::vector<std::int64_t> oversized;
  std::string error;
  const auto cost = [](const SpoolRow& row) { return rendered_size(row.from_id, row.body); };
  if (!spool.drain(unix_now(), budget.left, cost, record, part.rows, part.more, oversized, error)) {
    hold.drop_last_record();
    if (!spool_busy(error)) notices.add(kSpoolFile, error, st);
    warnings.push_back(skipped(perch, error));
    part.more = true;
  }
  if (!recorded) part.more = true;
  for (const SpoolRow& row : part.rows) budget.take(cost(row));
  // A row too large to hand over is a bad entry of its own, known by the spool file and its id.
  for (const std::int64_t id : oversized) {
    const std::string name = std::string(kSpoolFile) + " row " + std::to_string(id);
    sys::Stat row;
    row.kind = st.kind;
    row.device = st.device;
    row.inode = st.inode;
    const std::string reason = sys::describe(sys::Fault::too_large);
    notices.add(name, reason, row);
    warnings.push_back("skipped " + (perch.path() / name).string() + ": " + reason);
  }
}

SpoolPart drain_spool(const sys::Dir& perch, HandOver& hold, Budget& budget,
                      const std::vector<std::int64_t>& recovered_rows, Notices& notices,
                      std::vector<std::string>& warnings) {
  SpoolPart part;
  std::error_code ec;
  const sys::Stat st = perch.stat(kSpoolFile, ec);
  if (!ec && st.kind == sys::Kind::missing) return part;
  const auto bad = [&](const std::string& reason) {
    notices.add(kSpoolFile, reason, st);
    warnings.push_back("skipped " + (perch.path() / kSpoolFile).string() + ": " + reason);
  };
  if (ec) {
    bad(sys::describe(ec));
    return part;
  }
  if (st.kind == sys::Kind::link) {
    bad(sys::describe(sys::Fault::symlink));
    return part;
  }
  if (st.kind != sys::Kind::regular) {
    bad(sys::describe(sys::Fault::not_regular));
    return part;
  }

  std::string error;
  std::optional<Spool> spool = Spool::open(perch, error);
  bool pending = false;
  if (!spool || !spool->any_pending(unix_now(), pending, error)) {
    if (!spool_busy(error)) {
      bad(error);
      return part;
    }
    // Held by another process past the wait: not a bad entry, and not told; the flag stays up.
    warnings.push_back(skipped(perch, error));
    part.more = true;
    return part;
  }
  if (pending) drain_pending(perch, *spool, st, hold, budget, part, notices, warnings);
  if (!recovered_rows.empty() &&
      !spool->still_pending(unix_now(), recovered_rows, part.still_pending, error)) {
    part.still_pending.clear();  // shown from their records, then
  }
  return part;
}

// Claims the inbox's message files in name order, up to the hand-over's byte budget.
template <typename OpenDelivered>
void claim_inbox(const sys::Dir& inbox, OpenDelivered open_delivered, HandOver& hold,
                 Budget& budget, std::vector<Held>& messages, Notices& notices, bool& more,
                 std::vector<std::string>& warnings) {
  std::error_code ec;
  std::vector<std::string> names = inbox.list(ec);
  if (ec) {
    notices.add(kInboxDir, sys::describe(ec), inbox.self_stat(ec));
    warnings.push_back("cannot list " + inbox.path().string() + ": " + sys::describe(ec));
    return;
  }
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !is_message_name(name); }),
              names.end());
  if (names.empty()) return;
  if (open_delivered() == nullptr) {
    more = true;  // good files stay until delivered/ is usable again
    return;
  }
  std::sort(names.begin(), names.end());
  const auto bad = [&](const std::string& name, const std::error_code& why) {
    std::error_code stat_ec;
    notices.add(std::string(kInboxDir) + "/" + name, sys::describe(why), inbox.stat(name, stat_ec));
    warnings.push_back("skipped " + (inbox.path() / name).string() + ": " + sys::describe(why));
  };
  for (const std::string& name : names) {
    sys::File file = inbox.open_regular(name, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) bad(name, ec);
      continue;
    }
    if (file.stat().size > kMaxInboxFileBytes) {
      bad(name, sys::Fault::too_large);
      continue;
    }
    if (!budget.fits(file.stat().size)) {
      more = true;
      break;
    }
    Message message;
    const auto fits = [&](const Message& read) { return budget.fits(rendered_size(read)); };
    const HandOver::Claim claim = hold.claim(inbox, name, file, fits, message, warnings);
    if (claim == HandOver::Claim::taken) {
      budget.take(rendered_size(message));
      messages.push_back({std::move(message), std::nullopt});
    } else if (claim == HandOver::Claim::failed) {
      more = true;  // a good file that stays
    } else if (claim == HandOver::Claim::later) {
      more = true;
      break;
    }
  }
}

// The part of a perch named `name`, or std::nullopt (and a bad entry) when it is something other
// than a directory; missing is fine.
std::optional<sys::Dir> part_dir(const sys::Dir& perch, const char* name, bool create,
                                 Notices& notices, std::vector<std::string>& warnings) {
  std::error_code ec;
  sys::Dir dir = create ? perch.make_sub(name, ec) : perch.sub(name, ec);
  if (!ec) return dir;
  if (ec != std::errc::no_such_file_or_directory) {
    std::error_code stat_ec;
    notices.add(name, sys::describe(ec), perch.stat(name, stat_ec));
    warnings.push_back("skipped " + (perch.path() / name).string() + ": " + sys::describe(ec));
  }
  return std::nullopt;
}

// Without a usable holding place nothing can be handed over safely: a holding place that is a
// link or not a directory is named and told like any bad entry, and everything else, the
// waiting flag included, stays as it is until it is mended.
bool holding_place_bad(const sys::Dir& perch, Notices& notices,
                       std::vector<std::string>& warnings) {
  std::error_code ec;
  const sys::Stat st = perch.stat(kHandOverDir, ec);
  if (!ec && (st.kind == sys::Kind::missing || st.kind == sys::Kind::directory)) return false;
  if (ec) {
    notices.add(kHandOverDir, sys::describe(ec), st);
    warnings.push_back("skipped " + (perch.path() / kHandOverDir).string() + ": " +
                       sys::describe(ec));
  } else {
    part_dir(perch, kHandOverDir, /*create=*/false, notices, warnings);
  }
  return true;
}

std::vector<std::int64_t> recorded_rows(const std::vector<Held>& messages) {
  std::vector<std::int64_t> ids;
  for (const Held& held : messages) {
    if (held.spool_row) ids.push_back(*held.spool_row);
  }
  return ids;
}

void hand_over(const Located& found, Streams io, std::vector<std::string>& warnings) {
  const sys::Dir& dir = found.perch.dir;
  Notices notices(dir, &found.root, found.perch.id);
  for (const OtherPerch& other : found.others) {
    notices.add_choice("../" + other.id + "/" + kInfoFile, "names this session too", other.info);
  }
  if (holding_place_bad(dir, notices, warnings)) {
    lower_flag(dir, kIdleReadyFlag, warnings);
    const std::string output = render_hook_output({}, notices.fresh_notice());
    if (output.empty() || io.out.write(output)) notices.remember();
    return;
  }
  WaitingFlag waiting(dir, warnings);
  lower_flag(dir, kIdleReadyFlag, warnings);

  // delivered/ is made only when something will go there; a bad one holds inbox files back.
  std::error_code ec;
  const sys::Stat delivered_stat = dir.stat(kDeliveredDir, ec);
  const bool delivered_bad = ec || (delivered_stat.kind != sys::Kind::missing &&
                                    delivered_stat.kind != sys::Kind::directory);
  std::optional<sys::Dir> delivered;
  bool delivered_failed = false;
  const auto open_delivered = [&]() -> const sys::Dir* {
    if (!delivered && !delivered_bad && !delivered_failed) {
      delivered = part_dir(dir, kDeliveredDir, /*create=*/true, notices, warnings);
      delivered_failed = !delivered;
    }
    return delivered ? &*delivered : nullptr;
  };
  if (delivered_bad) part_dir(dir, kDeliveredDir, false, notices, warnings);

  // Declared before `hold`, which may put claimed files back into it when it goes.
  std::optional<sys::Dir> inbox;
  HandOver hold(dir);
  Budget budget;
  std::vector<Held> messages = hold.recover(!delivered_bad, budget, notices, warnings);
  SpoolPart spool = drain_spool(dir, hold, budget, recorded_rows(messages), notices, warnings);
  // A recovered row the spool hands out again, now or later, is shown from the spool alone.
  const auto from_spool = [&](const Held& held) {
    if (!held.spool_row) return false;
    const std::int64_t id = *held.spool_row;
    return std::find(spool.still_pending.begin(), spool.still_pending.end(), id) !=
               spool.still_pending.end() ||
           std::any_of(spool.rows.begin(), spool.rows.end(),
                       [&](const SpoolRow& row) { return row.id == id; });
  };
  messages.erase(std::remove_if(messages.begin(), messages.end(), from_spool), messages.end());
  for (SpoolRow& row : spool.rows) {
    messages.push_back({{std::move(row.from_id), std::move(row.body)}, std::nullopt});
  }
  bool more = spool.more || hold.left_for_later();
  inbox = part_dir(dir, kInboxDir, false, notices, warnings);
  if (inbox) claim_inbox(*inbox, open_delivered, hold, budget, messages, notices, more, warnings);

  std::vector<Message> shown;
  shown.reserve(messages.size());
  for (Held& held : messages) shown.push_back(std::move(held.message));
  const std::string output = render_hook_output(shown, notices.fresh_notice());
  if (!output.empty() && !io.out.write(output)) {
    std::string error;
    std::optional<Spool> again;
    if (!spool.rows.empty()) again = Spool::open(dir, error);
    if (again && again->reset_pending(spool.rows, error)) {
      hold.drop_last_record();
    }
    hold.abandon();
    warnings.push_back("cannot write the hook output; messages kept for later");
    return;  // .has-messages goes up again
  }
  hold.finish(hold.holds_files() ? open_delivered() : nullptr, warnings);
  notices.remember();
  waiting.settle(more);
}

template <typename Body>
int as_hook(Streams io, Body body) {
  Warnings warnings(io.err);
  try {
    body(warnings.lines);
  } catch (const std::exception& e) {
    warnings.lines.push_back(e.what());
  } catch (...) {
    warnings.lines.push_back("unexpected error");
  }
  return 0;
}

}  // namespace

int hook_check(const Environment& env, Streams io) {
  return as_hook(io, [&](std::vector<std::string>& warnings) {
    if (const auto found = locate(env, io.in, warnings)) hand_over(*found, io, warnings);
  });
}

int hook_idle(const Environment& env, Streams io) {
  return as_hook(io, [&](std::vector<std::string>& warnings) {
    if (const auto found = locate(env, io.in, warnings)) {
      raise_flag(found->perch.dir, kIdleReadyFlag, warnings);
    }
  });
}

}  // namespace kiv
