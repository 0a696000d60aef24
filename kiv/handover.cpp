// The holding place.  Ordering is what makes it safe:
//  - a run's lock file appears already locked (created under a scratch name, locked, then moved
//    into place), before the run puts anything in the holding place, and it is removed only after
//    everything of the run has gone; so a file whose run's lock is missing or free is left over;
//  - taking a left-over file over is a move to a name of this run, never over anything, so two
//    runs recovering at once each get a file or nothing;
//  - a record of spool rows is on disk before the rows are committed as delivered.
#include "kiv/handover.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "kiv/inbox.hpp"
#include "kiv/limits.hpp"
#include "kiv/render.hpp"

namespace kiv {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kScratchSuffix = ".new";
constexpr const char* kSpoolRecord = "spool";
// A record holds at most a hand-over's worth of rows (spool.cpp counts a row's sender, body and
// overhead against the budget), and JSON escaping makes a byte at most six.
constexpr std::size_t kMostEscapedPerByte = 6;
constexpr std::size_t kMaxRecordBytes =
    (kMaxHandOverBytes + kMaxInboxFileBytes) * kMostEscapedPerByte;
constexpr std::int64_t kScratchGraceNs = 60'000'000'000;
constexpr std::string_view kShownSuffix = ".shown";
// What one recovery does at most: so many dead runs' locks held at once (each a descriptor), so
// many files taken over or scratch locks looked at.  Thousands of dead runs are cleared over a
// few prompts, not with thousands of descriptors in one.
constexpr std::size_t kMaxDeadRunsPerRecovery = 64;
constexpr std::size_t kMaxLeftOversPerRecovery = 256;
// Records are taken all at once whatever the other bounds (see recover()), up to this much
// beyond the first.
constexpr std::size_t kMaxRecordBytesPerRecovery = 4 * kMaxHandOverBytes;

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

// The runs whose files are seen during one recovery: dead (their lock free or missing, and held
// here until their files have moved, so that nobody else takes the same run for dead and alive at
// once), alive, or past the bound on the locks a recovery holds (whose records are still taken,
// each run's under its lock for the moment they take to move).
class HandOver::DeadRuns {
 public:
  enum class State { dead, alive, later };
  explicit DeadRuns(const sys::Dir& dir) : dir_(dir) {}
  DeadRuns(const DeadRuns&) = delete;
  DeadRuns& operator=(const DeadRuns&) = delete;

  State state(const std::string& run) {
    if (const auto it = known_.find(run); it != known_.end()) return it->second;
    if (locks_.size() >= kMaxDeadRunsPerRecovery) return known_[run] = State::later;
    std::error_code ec;
    sys::Lock lock = sys::Lock::take_existing(dir_, run + std::string(kLockSuffix), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return known_[run] = State::alive;
    locks_.emplace_back(run, std::move(lock));
    return known_[run] = State::dead;
  }

  // The lock of a run past the bound, for as long as its records take to move: taken one at a
  // time, so that the recovery's descriptors stay bounded while every dead run's records still
  // meet in it.  Not held (and ec set) when the run lives or its lock cannot be had.
  sys::Lock briefly(const std::string& run, std::error_code& ec) {
    sys::Lock lock = sys::Lock::take_existing(dir_, run + std::string(kLockSuffix), ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return lock;
  }

  // Only once their files have moved may other runs see these runs' locks gone.
  ~DeadRuns() {
    for (auto& [run, lock] : locks_) {
      if (lock.held()) lock.remove_and_release(dir_, run + std::string(kLockSuffix));
    }
  }

 private:
  const sys::Dir& dir_;
  std::map<std::string, State> known_;
  std::vector<std::pair<std::string, sys::Lock>> locks_;
};

struct HandOver::LeftOver {
  std::string name;
  Parsed parsed;
  bool past_bound = false;  // a record of a run whose lock this recovery does not hold
};

std::vector<Held> HandOver::recover(bool delivered_usable, Budget& budget, Notices& notices,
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
  clear_dead_scratch_locks(names);
  DeadRuns dead(dir_);
  const std::vector<std::vector<LeftOver>> left = left_overs(names, delivered_usable, dead);
  if (left.empty() || !start(warnings)) return held;
  // Runs are taken whole while the bounds allow; past them, only their records, all of them: a
  // take-over cut short by a kill leaves one run's records under two runs' names, the second
  // newer than every run whose locks it held and left behind, and copies of a row must meet in
  // one recovery to be offered once.  A row shown from one copy is committed, so a copy left
  // for a later prompt would be shown again.
  std::set<std::int64_t> rows_seen;
  std::size_t files = 0, record_bytes = 0;
  bool whole = true;
  for (const std::vector<LeftOver>& run : left) {
    const bool past_bound = run.front().past_bound;
    whole = whole && !past_bound && files < kMaxLeftOversPerRecovery &&
            budget.fits(cost(run) * kMostEscapedPerByte);
    if (!whole) left_for_later_ = true;
    sys::Lock brief;
    if (past_bound) {
      brief = dead.briefly(run.front().parsed.run, ec);
      if (ec) {  // alive after all, or its lock out of reach: the spool waits for its records
        records_left_for_later_ = true;
        continue;
      }
    }
    for (const LeftOver& one : run) {
      const bool record = one.parsed.what == kSpoolRecord;
      if (!whole && !record) continue;
      if (record) {
        const std::size_t bytes = cost({one});
        if (record_bytes > 0 && record_bytes + bytes > kMaxRecordBytesPerRecovery) {
          records_left_for_later_ = true;
          continue;
        }
        record_bytes += bytes;
      }
      take_over(one, budget, rows_seen, held, notices, warnings);
    }
    files += run.size();
  }
  return held;
}

// What a dead run's files would take of the budget: a file is at least as large as the bodies in
// it; one too large to be read, or shown already, is never shown.
std::size_t HandOver::cost(const std::vector<LeftOver>& run) const {
  std::size_t bytes = 0;
  for (const LeftOver& one : run) {
    if (one.parsed.what.ends_with(kShownSuffix)) continue;
    std::error_code ec;
    const sys::Stat st = dir_.stat(one.name, ec);
    if (!ec && st.size <= kMaxRecordBytes) bytes += static_cast<std::size_t>(st.size);
  }
  return bytes;
}

// Scratch locks of runs that died on their way in are only removed.  A scratch lock is also free
// for the instant between its creation and its locking by a live run, so only one far older than
// that instant is taken for dead.
void HandOver::clear_dead_scratch_locks(const std::vector<std::string>& names) {
  std::size_t looked_at = 0;
  for (const std::string& name : names) {
    if (!name.ends_with(kScratchSuffix)) continue;
    if (looked_at++ == kMaxLeftOversPerRecovery) {
      left_for_later_ = true;
      return;
    }
    std::error_code ec;
    const sys::Stat scratch = dir_.stat(name, ec);
    if (ec || sys::wall_clock_ns() - scratch.mtime_ns < kScratchGraceNs) continue;
    sys::Lock dead = sys::Lock::take_existing(dir_, name, ec);
    if (!ec) dead.remove_and_release(dir_, name);
  }
}

// The files of dead runs, in the holding place's name order, which is their age, a run's files
// together (its names share the "<run>~" prefix, so they sort next to each other).
std::vector<std::vector<HandOver::LeftOver>> HandOver::left_overs(
    const std::vector<std::string>& names, bool delivered_usable, DeadRuns& dead) {
  std::vector<std::vector<LeftOver>> left;
  for (const std::string& name : names) {
    std::optional<Parsed> parsed;
    if (name.ends_with(kLockSuffix)) {
      // A run that died before it held anything leaves only its lock; it goes too.
      parsed = Parsed{name.substr(0, name.size() - kLockSuffix.size()), {}, {}};
    } else if (!name.ends_with(kScratchSuffix)) {
      parsed = parse_name(name);
    }
    if (!parsed) continue;
    const bool is_inbox_file = !parsed->what.empty() && parsed->what != kSpoolRecord;
    if (is_inbox_file && !delivered_usable) {
      left_for_later_ = true;
      continue;
    }
    const DeadRuns::State state = dead.state(parsed->run);
    const bool past_bound = state == DeadRuns::State::later;
    if (past_bound) left_for_later_ = true;
    // Past the bound on locks held only records are taken (recover() says why).
    if (past_bound ? parsed->what != kSpoolRecord
                   : state != DeadRuns::State::dead || parsed->what.empty()) {
      continue;
    }
    if (left.empty() || left.back().front().parsed.run != parsed->run) left.emplace_back();
    left.back().push_back({name, std::move(*parsed), past_bound});
  }
  return left;
}

// Where the system cannot rename without replacing, a move is a link() and an unlink(), and a run
// killed between the two leaves one file under two names (in the inbox and here, or under two
// runs' names here): whether this run already holds the file by another name.
bool HandOver::held_already(const sys::Stat& file) const {
  if (file.inode == 0) return false;  // not found
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    if (!entry.file.same_file(file)) return false;
    // Still there under the other name: one file, not an inode number handed out again.
    std::error_code ec;
    return dir_.stat(entry.name, ec).same_file(file);
  });
}

// Whether a file this run took over also stands in the inbox or in delivered/: a run killed
// between the link() and the unlink() of a move leaves it under both names, and the other name
// carries it (the inbox's is claimed like any other file; delivered/'s was shown).  Looked for
// only when the file has more than one name, which a move by rename never leaves.
bool HandOver::named_elsewhere(const sys::Stat& file) const {
  if (file.links <= 1) return false;
  for (const char* where : {kInboxDir, kDeliveredDir}) {
    std::error_code ec;
    const sys::Dir dir = perch_.sub(where, ec);
    if (ec) continue;
    for (const std::string& name : dir.list(ec)) {
      std::error_code stat_ec;
      if (dir.stat(name, stat_ec).same_file(file)) return true;
    }
  }
  return false;
}

// Takes one left-over file for this run and adds its messages to `held`.
void HandOver::take_over(const LeftOver& left, Budget& budget, std::set<std::int64_t>& rows_seen,
                         std::vector<Held>& held, Notices& notices,
                         std::vector<std::string>& warnings) {
  const std::string& what = left.parsed.what;
  const bool shown = what.ends_with(kShownSuffix);
  const std::string mine = next_name(what);
  std::error_code ec = dir_.move(left.name, dir_, mine);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      warnings.push_back((dir_.path() / left.name).string() + ": " + sys::describe(ec));
    }
    return;
  }
  std::error_code stat_ec;
  const sys::Stat file = dir_.stat(mine, stat_ec);
  if (held_already(file) || named_elsewhere(file)) {
    (void)dir_.remove(mine);  // the other name carries it
    return;
  }
  Entry entry{mine, shown ? what.substr(0, what.size() - kShownSuffix.size()) : what};
  entry.shown = shown;
  entry.file = file;
  entries_.push_back(entry);
  if (shown) return;
  const auto content = dir_.read(mine, kMaxRecordBytes, ec);
  if (!content) {
    // Its messages may be nowhere else: it stays, and the agent hears of it.
    entries_.back().keep = true;
    std::error_code stat_ec;
    notices.add(std::string(kHandOverDir) + "/" + what, sys::describe(ec),
                dir_.stat(mine, stat_ec));
    warnings.push_back("kept " + (dir_.path() / mine).string() + ": " + sys::describe(ec));
    return;
  }
  if (what != kSpoolRecord) {
    held.push_back({parse_message_file(*content), std::nullopt});
    budget.take(rendered_size(held.back().message));
    return;
  }
  // Runs killed between their record and their commit recorded rows that a later run recorded
  // again: each row is offered once.
  for (Held& message : parse_record(*content)) {
    if (!rows_seen.insert(*message.spool_row).second) continue;
    budget.take(rendered_size(message.message));
    held.push_back(std::move(message));
  }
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
                                const std::function<bool(const Message&)>& fits, Message& message,
                                std::vector<std::string>& warnings) {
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
  if (held_already(moved)) {  // taken over by another name: a claim cut short
    (void)dir_.remove(mine);
    entries_.pop_back();
    return Claim::gone;
  }
  entries_.back().file = moved;
  const auto content = file.read_all(kMaxInboxFileBytes, ec);
  if (!content) {
    put_back();
    warnings.push_back((inbox.path() / name).string() + ": " + sys::describe(ec));
    return Claim::failed;
  }
  message = parse_message_file(*content);
  if (!fits(message)) {
    put_back();
    return Claim::later;
  }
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
    move_on(entry, delivered, warnings);
  }
  entries_.clear();
  if (lock_.held()) lock_.remove_and_release(dir_, run_ + std::string(kLockSuffix));
}

// Moves a shown file on to `delivered` under its own name, unless an earlier file of that name
// got there first.  One that cannot move stays here marked shown, and later runs only try again.
void HandOver::move_on(const Entry& entry, const sys::Dir* delivered,
                       std::vector<std::string>& warnings) {
  std::error_code ec;
  if (delivered != nullptr) {
    ec = dir_.move(entry.name, *delivered, entry.original);
    const std::string stem = entry.original.ends_with(".msg")
                                 ? entry.original.substr(0, entry.original.size() - 4)
                                 : entry.original;
    for (int copy = 1; ec == std::errc::file_exists && copy < 1000; ++copy) {
      ec = dir_.move(entry.name, *delivered, stem + "~" + std::to_string(copy) + ".msg");
    }
    // A name used that often gets the run and sequence of its claim, which no other file has.
    if (ec == std::errc::file_exists) {
      const auto claim = parse_name(entry.name);
      ec = dir_.move(entry.name, *delivered, stem + "~" + claim->run + "~" + claim->seq + ".msg");
    }
  }
  if ((delivered != nullptr && !ec) || entry.shown) return;
  const std::string why = delivered != nullptr
                              ? delivered->path().string() + ": " + sys::describe(ec)
                              : (perch_.path() / kDeliveredDir).string() + " cannot be used";
  const std::error_code marked =
      dir_.move(entry.name, dir_, entry.name + std::string(kShownSuffix));
  warnings.push_back("cannot move " + (dir_.path() / entry.name).string() + " on to " + why +
                     (marked ? "; it may be shown again" : "; it moves on at a later prompt"));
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
