// The holding place.  Ordering is what makes it safe:
//  - a run's lock file appears already locked (created under a scratch name, locked, then moved
//    into place), before the run puts anything in the holding place, and it is removed only after
//    everything of the run has gone; so a file whose run's lock is missing or free is left over;
//  - taking a left-over file over is a move to a name of this run, never over anything, so two
//    runs recovering at once each get a file or nothing;
//  - a record of spool rows is on disk before the rows are committed as delivered.
#include "kiv/handover.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kiv/inbox.hpp"
#include "kiv/limits.hpp"

namespace kiv {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kScratchSuffix = ".new";
constexpr const char* kSpoolRecord = "spool";
// A record holds at most a hand-over's worth of rows (spool.cpp counts a row's sender, body and
// overhead against the budget), and JSON escaping makes a byte at most six.
constexpr std::size_t kMaxRecordBytes = (kMaxHandOverBytes + kMaxInboxFileBytes) * 6;
constexpr std::int64_t kScratchGraceNs = 60'000'000'000;

struct Parsed {
  std::string run;
  std::string seq;
  std::string what;
};

std::optional<Parsed> parse_name(const std::string& name) {
  const auto first = name.find('~');
  if (first == std::string::npos || first == 0) return std::nullopt;
  const auto second = name.find('~', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return Parsed{name.substr(0, first), name.substr(first + 1, second - first - 1),
                name.substr(second + 1)};
}

std::string render_record(const std::vector<SpoolRow>& rows) {
  std::string text;
  for (const SpoolRow& row : rows) {
    Json line;
    line["id"] = row.id;
    line["from"] = row.from_id;
    line["body"] = row.body;
    text += line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
  }
  return text;
}

std::vector<Held> parse_record(std::string_view text) {
  std::vector<Held> held;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const Json row = Json::parse(line, nullptr, false);
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    const auto from = row.find("from");
    const auto body = row.find("body");
    if (id == row.end() || !id->is_number_integer() || body == row.end() || !body->is_string()) {
      continue;
    }
    Held message;
    message.spool_row = id->get<std::int64_t>();
    message.message.body = body->get<std::string>();
    if (from != row.end() && from->is_string()) message.message.sender = from->get<std::string>();
    held.push_back(std::move(message));
  }
  return held;
}

}  // namespace

HandOver::~HandOver() {
  if (!ended_) abandon();
}

std::string HandOver::next_name(const std::string& what) {
  std::string seq = std::to_string(seq_++);
  seq.insert(0, seq.size() < 6 ? 6 - seq.size() : 0, '0');
  return run_ + "~" + seq + "~" + what;
}

bool HandOver::start(std::vector<std::string>& warnings) {
  if (lock_.held()) return true;
  std::error_code ec;
  if (!dir_.is_open()) dir_ = perch_.make_sub(kHandOverDir, ec);
  if (ec) {
    warnings.push_back((perch_.path() / kHandOverDir).string() + ": " + sys::describe(ec));
    return false;
  }
  // Wall-clock nanoseconds first, so that names sort by age.
  for (int attempt = 0; attempt < 5; ++attempt) {
    run_ = std::to_string(sys::wall_clock_ns()) + "-" + std::to_string(sys::process_id());
    lock_ = sys::Lock::create_held(dir_, run_ + std::string(kScratchSuffix),
                                   run_ + std::string(kLockSuffix), ec);
    if (!ec) return true;
    // A name taken, or a scratch lock removed under us by a run that took it for dead: another
    // name will do.
    if (ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory) break;
  }
  warnings.push_back((dir_.path() / (run_ + std::string(kLockSuffix))).string() + ": " +
                     sys::describe(ec));
  return false;
}

std::vector<Held> HandOver::recover(bool delivered_usable, Notices& notices,
                                    std::vector<std::string>& warnings) {
  std::vector<Held> held;
  std::error_code ec;
  dir_ = perch_.sub(kHandOverDir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      warnings.push_back((perch_.path() / kHandOverDir).string() + ": " + sys::describe(ec));
    }
    return held;
  }
  std::vector<std::string> names = dir_.list(ec);
  if (ec) {
    warnings.push_back(dir_.path().string() + ": " + sys::describe(ec));
    return held;
  }
  std::sort(names.begin(), names.end());

  // Scratch locks of runs that died on their way in are only removed.  A scratch lock is also
  // free for the instant between its creation and its locking by a live run, so only one far
  // older than that instant is taken for dead.
  for (const std::string& name : names) {
    if (!name.ends_with(kScratchSuffix)) continue;
    const sys::Stat scratch = dir_.stat(name, ec);
    if (ec || sys::wall_clock_ns() - scratch.mtime_ns < kScratchGraceNs) continue;
    sys::Lock dead = sys::Lock::take_existing(dir_, name, ec);
    if (!ec) dead.remove_and_release(dir_, name);
  }

  // Which runs are gone: their lock is free or missing.  Their locks stay held here until their
  // files have moved, so that nobody else takes the same run for dead and alive at once.
  std::vector<std::pair<std::string, sys::Lock>> dead_runs;
  std::vector<std::string> live_runs;
  const auto is_dead = [&](const std::string& run) {
    for (const auto& [name, lock] : dead_runs) {
      if (name == run) return true;
    }
    if (std::find(live_runs.begin(), live_runs.end(), run) != live_runs.end()) return false;
    std::error_code lock_ec;
    sys::Lock lock = sys::Lock::take_existing(dir_, run + std::string(kLockSuffix), lock_ec);
    if (!lock_ec || lock_ec == std::errc::no_such_file_or_directory) {
      dead_runs.emplace_back(run, std::move(lock));
      return true;
    }
    live_runs.push_back(run);
    return false;
  };

  std::vector<std::pair<std::string, Parsed>> left;
  for (const std::string& name : names) {
    if (name.ends_with(kLockSuffix)) {
      // A run that died before it held anything leaves only its lock; it goes too.
      is_dead(name.substr(0, name.size() - kLockSuffix.size()));
      continue;
    }
    if (name.ends_with(kScratchSuffix)) continue;
    auto parsed = parse_name(name);
    if (!parsed) continue;
    const bool is_inbox_file = parsed->what != kSpoolRecord;
    if (is_inbox_file && !delivered_usable) continue;
    if (is_dead(parsed->run)) left.emplace_back(name, std::move(*parsed));
  }
  if (!left.empty() && start(warnings)) {
    for (auto& [name, parsed] : left) {
      const std::string mine = next_name(parsed.what);
      ec = dir_.move(name, dir_, mine);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
          warnings.push_back((dir_.path() / name).string() + ": " + sys::describe(ec));
        }
        continue;
      }
      entries_.push_back({mine, parsed.what, false});
      const auto content = dir_.read(mine, kMaxRecordBytes, ec);
      if (!content) {
        // Its messages may be nowhere else: it stays, and the agent hears of it.
        entries_.back().keep = true;
        std::error_code stat_ec;
        notices.add(std::string(kHandOverDir) + "/" + parsed.what, sys::describe(ec),
                    dir_.stat(mine, stat_ec));
        warnings.push_back("kept " + (dir_.path() / mine).string() + ": " + sys::describe(ec));
        continue;
      }
      if (parsed.what == kSpoolRecord) {
        for (Held& message : parse_record(*content)) held.push_back(std::move(message));
      } else {
        held.push_back({parse_message_file(*content), std::nullopt});
      }
    }
  }
  // Only now may other runs see these runs' locks gone.
  for (auto& [run, lock] : dead_runs) {
    if (lock.held()) lock.remove_and_release(dir_, run + std::string(kLockSuffix));
  }
  return held;
}

bool HandOver::record_rows(const std::vector<SpoolRow>& rows, std::vector<std::string>& warnings) {
  if (!start(warnings)) return false;
  const std::string name = next_name(kSpoolRecord);
  const std::error_code ec = dir_.create(name, render_record(rows), /*durable=*/true);
  if (ec) {
    warnings.push_back((dir_.path() / name).string() + ": " + sys::describe(ec));
    return false;
  }
  entries_.push_back({name, kSpoolRecord, true});
  return true;
}

void HandOver::drop_last_record() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->fresh && it->original == kSpoolRecord) {
      (void)dir_.remove(it->name);
      entries_.erase(std::next(it).base());
      return;
    }
  }
}

HandOver::Claim HandOver::claim(const sys::Dir& inbox, const std::string& name, sys::File& file,
                                Message& message, std::vector<std::string>& warnings) {
  if (!start(warnings)) return Claim::failed;
  inbox_ = &inbox;
  const std::string mine = next_name(name);
  std::error_code ec = inbox.move(name, dir_, mine);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Claim::gone;
    warnings.push_back("cannot claim " + (inbox.path() / name).string() + ": " + sys::describe(ec));
    return Claim::failed;
  }
  entries_.push_back({mine, name, true});
  // What was moved but is not shown goes back; where a new file of that name got in first, it
  // stays in the holding place for a later run rather than move on to delivered/ unshown.
  const auto put_back = [&] {
    if (!dir_.move(mine, inbox, name)) {
      entries_.pop_back();
    } else {
      entries_.back().keep = true;
    }
  };
  // The entry moved may not be the file checked, if someone swapped it in between.
  const sys::Stat moved = dir_.stat(mine, ec);
  if (ec || !moved.same_file(file.stat())) {
    put_back();
    return Claim::gone;
  }
  const auto content = file.read_all(kMaxInboxFileBytes, ec);
  if (!content) {
    put_back();
    warnings.push_back((inbox.path() / name).string() + ": " + sys::describe(ec));
    return Claim::failed;
  }
  message = parse_message_file(*content);
  return Claim::taken;
}

bool HandOver::holds_files() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) {
    return !entry.keep && entry.original != kSpoolRecord;
  });
}

void HandOver::finish(const sys::Dir* delivered, std::vector<std::string>& warnings) {
  ended_ = true;
  for (const Entry& entry : entries_) {
    if (entry.keep) continue;
    if (entry.original == kSpoolRecord) {
      (void)dir_.remove(entry.name);
      continue;
    }
    if (delivered == nullptr) continue;
    // Its own name, unless an earlier file of that name got there first.
    std::error_code ec = dir_.move(entry.name, *delivered, entry.original);
    const std::string stem = entry.original.ends_with(".msg")
                                 ? entry.original.substr(0, entry.original.size() - 4)
                                 : entry.original;
    for (int copy = 1; ec == std::errc::file_exists && copy < 1000; ++copy) {
      ec = dir_.move(entry.name, *delivered, stem + "~" + std::to_string(copy) + ".msg");
    }
    // A name used that often gets the run and sequence of its claim, which no other file has: a
    // file that stayed here would be offered again at every prompt.
    if (ec == std::errc::file_exists) {
      const std::string claim = entry.name.substr(0, entry.name.size() - entry.original.size() - 1);
      ec = dir_.move(entry.name, *delivered, stem + "~" + claim + ".msg");
    }
    if (ec) {
      warnings.push_back("cannot move " + (dir_.path() / entry.name).string() + " to " +
                         delivered->path().string() + ": " + sys::describe(ec));
    }
  }
  entries_.clear();
  if (lock_.held()) lock_.remove_and_release(dir_, run_ + std::string(kLockSuffix));
}

void HandOver::abandon() {
  ended_ = true;
  for (const Entry& entry : entries_) {
    if (entry.fresh && !entry.keep && entry.original != kSpoolRecord && inbox_ != nullptr) {
      (void)dir_.move(entry.name, *inbox_, entry.original);
    }
  }
  entries_.clear();
  // Whatever is left is free for the next run to take over.
  if (lock_.held()) lock_.remove_and_release(dir_, run_ + std::string(kLockSuffix));
}

}  // namespace kiv
