// Session lookup.
//
// The session cache is a compact JSON object from session ids to kiv ids.  A lookup searches its
// text for the session's key instead of parsing it, so a cache of 10,000 sessions costs about what
// one of a single session does; whatever it finds is only a hint, trusted once the perch it names
// is a real directory whose info.json names the session.  Updates happen under a lock file (taken
// with a bounded wait, skipped when it cannot be had) and replace the file atomically, so readers,
// which take no lock, never see a torn file.
//
// Misses are recorded in the data root's .session-misses together with the kivery directory's
// identity and change times and a digest of every perch's info.json (its identity, size and
// times, as the scan's own open found it) at the scan that found nothing.  A perch created, removed
// or renamed changes the kivery's times, and an info.json rewritten, in place or by a rename,
// changes its own: either voids the record.  The recording itself lives outside the kivery so
// that it does not.  Checking a record costs one stat per perch and reads no perch's content.  A
// record is written only when the kivery did not change during the scan and the newest change
// is older than the file system's time granularity, so a change in the same clock tick as the
// scan cannot hide; a perch changed after the scan read it no longer matches the digest.
#include "kiv/session.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>

#include "kiv/ids.hpp"
#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/paths.hpp"
#include "kiv/rewrite.hpp"

namespace kiv {

namespace {

constexpr std::string_view kMissesHeader = "kiv session misses 1\n";
constexpr std::size_t kMaxRecordedMisses = 256;
// A recorded session id's JSON text at most, so that a full record stays well within the
// kMaxMissesBytes that a lookup reads back; a longer id is looked up by a scan every time.
constexpr std::size_t kMaxRecordedSessionBytes = kMaxMissesBytes / kMaxRecordedMisses - 64;
constexpr auto kCacheLockWait = std::chrono::milliseconds(1000);
constexpr int kMaxCacheLockWaits = 64;
// Waits of kCacheLockWait in a row in which no other lookup's turn made a step, after which a
// waiter takes the holder for stuck: five seconds, what a hook gives a spool's lock too.
constexpr int kCacheLockPatience = 5;

std::string entry_problem(const fs::path& path, const std::error_code& ec) {
  return path.string() + ": " + sys::describe(ec);
}

// Where `needle` first occurs in `text` from `from` on.  string_view::find tries every place
// where the needle's first character occurs, and a quote occurs four times in every entry of a
// cache; Boyer-Moore-Horspool skips ahead, two to three times faster over 10,000 entries.
std::size_t find(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  const auto at =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
  return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

// A cache file's text, read a block at a time where it is looked at: a bisection of a large
// cache reads a few dozen blocks, not the whole file.  A truncated file reads as NUL bytes past
// its new end, which no entry holds.
class CacheText {
 public:
  explicit CacheText(sys::File& file)
      : file_(file),
        size_(static_cast<std::size_t>(file.stat().size)),
        data_(new char[size_ + 1]),
        loaded_((size_ + kBlock - 1) / kBlock, false) {}

  std::size_t size() const { return size_; }
  char operator[](std::size_t at) {
    load(at, 1);
    return data_[at];
  }
  // The `length` bytes at `at`, cut at the end.
  std::string_view substr(std::size_t at, std::size_t length) {
    if (at >= size_) return {};
    length = std::min(length, size_ - at);
    load(at, length);
    return {data_.get() + at, length};
  }
  // Where `needle` (two bytes) first occurs at or after `from`.
  std::size_t find(std::string_view needle, std::size_t from) {
    for (std::size_t at = from; at + needle.size() <= size_; ++at) {
      if ((*this)[at] == needle[0] && substr(at, needle.size()) == needle) return at;
    }
    return std::string_view::npos;
  }
  // All of it, for the searches that bisection cannot make.
  std::string_view all() { return substr(0, size_); }

 private:
  static constexpr std::size_t kBlock = 4096;

  void load(std::size_t at, std::size_t length) {
    for (std::size_t block = at / kBlock; block * kBlock < at + length && block < loaded_.size();
         ++block) {
      if (loaded_[block]) continue;
      const std::size_t begin = block * kBlock, want = std::min(kBlock, size_ - begin);
      std::error_code ec;
      std::size_t have = 0;
      while (have < want) {
        const std::size_t got =
            file_.read_at(begin + have, data_.get() + begin + have, want - have, ec);
        if (got == 0) break;
        have += got;
      }
      std::fill(data_.get() + begin + have, data_.get() + begin + want, '\0');
      loaded_[block] = true;
    }
  }

  sys::File& file_;
  std::size_t size_;
  std::unique_ptr<char[]> data_;  // untouched where not loaded, so never faulted in
  std::vector<bool> loaded_;
};

// The closing quote of the JSON string whose opening quote is at `open`.
std::size_t closing_quote(CacheText& text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One `"<key>":"<id>"` entry of a cache in kiv's layout: the key as JSON text, quotes included,
// the id as written, and where the entry ends.
struct CacheEntry {
  std::string quoted_key;
  std::string id;
  std::size_t end;
};

// The entry that starts at `at`, if one does.
std::optional<CacheEntry> entry_at(CacheText& cache, std::size_t at) {
  const std::size_t key_end = closing_quote(cache, at);
  if (key_end == std::string_view::npos || cache.substr(key_end + 1, 2) != ":\"") {
    return std::nullopt;
  }
  const std::size_t id_end = closing_quote(cache, key_end + 2);
  if (id_end == std::string_view::npos || id_end + 1 >= cache.size() ||
      (cache[id_end + 1] != ',' && cache[id_end + 1] != '}')) {
    return std::nullopt;
  }
  return CacheEntry{std::string(cache.substr(at, key_end + 1 - at)),
                    std::string(cache.substr(key_end + 3, id_end - key_end - 3)), id_end + 1};
}

// The first entry that starts at or after `from` and before `to`.  An entry starts at a quote
// right after ',' (or the '{' at 0); a string that ends in a comma looks the same, and is no
// entry.
std::optional<CacheEntry> entry_from(CacheText& cache, std::size_t from, std::size_t to) {
  if (from <= 1) {
    if (auto entry = entry_at(cache, 1)) return entry;
    from = 2;
  }
  for (std::size_t comma = cache.find(",\"", from - 1);
       comma != std::string_view::npos && comma + 1 < to; comma = cache.find(",\"", comma + 1)) {
    if (auto entry = entry_at(cache, comma + 1)) return entry;
  }
  return std::nullopt;
}

// kiv writes its cache sorted by the keys' JSON text (render_cache), so a session is found by
// bisection, reading a few blocks of a large cache instead of all of it.  In a cache sorted any
// other way, or where a key or id holds what looks like an entry's start, it may be missed; the
// caller then searches the whole text.
std::optional<std::string> bisect(CacheText& cache, std::string_view quoted_key) {
  std::size_t low = 1,
              high = cache.size();  // the entry sought starts in [low, high), if it is there
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    auto entry = entry_from(cache, middle, high);
    if (!entry) {
      high = middle;
    } else if (entry->quoted_key == quoted_key) {
      return std::move(entry->id);
    } else if (entry->quoted_key < quoted_key) {
      low = entry->end;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

// The value of `session_id` in a cache written by kiv: `"<key>":"<id>"` right after `{` or `,`.
// Any other layout, written by hand or by another tool, is parsed in full.
std::optional<std::string> cached_id(CacheText& text, const std::string& session_id) {
  if (text.size() >= 2 && text[0] == '{' && text[1] == '"') {
    const std::string quoted = json_quoted(session_id);
    if (auto id = bisect(text, quoted)) return id;
    const std::string_view cache = text.all();
    const std::string needle = quoted + ":\"";
    for (std::size_t at = find(cache, needle, 1); at != std::string_view::npos;
         at = find(cache, needle, at + 1)) {
      if (cache[at - 1] != '{' && cache[at - 1] != ',') continue;
      const std::size_t start = at + needle.size();
      const std::size_t end = cache.find('"', start);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(cache.substr(start, end - start));
    }
    return std::nullopt;
  }
  const TopLevelString entry = top_level_string(text.all(), session_id);
  if (!entry.is_string) return std::nullopt;
  return entry.value;
}

// The perch `id` when it is a real directory whose info.json names `session_id`.
std::optional<Perch> verified(const sys::Dir& kivery, const std::string& id,
                              const std::string& session_id, std::vector<std::string>* warnings) {
  if (!is_valid_id(id)) return std::nullopt;
  std::error_code ec;
  sys::Dir dir = kivery.sub(id, ec);
  if (ec) {
    if (warnings != nullptr && ec == sys::Fault::symlink) {
      warnings->push_back(entry_problem(kivery.path() / id, ec) + "; skipped");
    }
    return std::nullopt;
  }
  const auto info = dir.read(kInfoFile, kMaxInfoBytes, ec);
  if (!info) {
    if (warnings != nullptr && ec != std::errc::no_such_file_or_directory) {
      warnings->push_back(entry_problem(dir.path() / kInfoFile, ec) + "; skipped");
    }
    return std::nullopt;
  }
  if (session_in_info(*info) != session_id) return std::nullopt;
  return Perch{id, std::move(dir)};
}

// ---- The record of misses ---------------------------------------------------------------------

// What a recorded miss depends on besides the kivery itself: every perch's info.json.  The digest
// is a sum, so the order in which perches are met does not matter.
struct PerchesState {
  std::uint64_t count = 0;
  std::uint64_t digest = 0;
  std::int64_t newest_change = 0;
  bool complete = true;  // false: a perch was met that a digest of stats would not see alike

  void add(std::string_view name, const sys::Stat& info) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the name, then the stat mixed in
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    for (const std::uint64_t part :
         {static_cast<std::uint64_t>(info.kind), info.device, info.inode, info.size,
          static_cast<std::uint64_t>(info.mtime_ns), static_cast<std::uint64_t>(info.ctime_ns)}) {
      h = (h ^ part) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    ++count;
    digest += h;
    newest_change = std::max({newest_change, info.mtime_ns, info.ctime_ns});
  }
};

PerchesState perches_state(const sys::Dir& kivery) {
  PerchesState state;
  std::error_code ec;
  kivery.stat_each_below(
      kInfoFile,
      [&](std::string_view name, const sys::Stat& info) {
        if (is_valid_id(name)) state.add(name, info);
      },
      ec);
  if (ec) state.complete = false;
  return state;
}

std::string stamp_line(const sys::Stat& kivery, const PerchesState& perches) {
  return std::to_string(kivery.device) + ' ' + std::to_string(kivery.inode) + ' ' +
         std::to_string(kivery.mtime_ns) + ' ' + std::to_string(kivery.ctime_ns) + ' ' +
         std::to_string(perches.count) + ' ' + std::to_string(perches.digest) + '\n';
}

struct Miss {
  std::int64_t recorded_seconds;
  std::string quoted_session;
};

// The misses recorded in `text` for the kivery as `stamp` describes it; empty when the record is
// about another state.
std::vector<Miss> read_misses(std::string_view text, const std::string& stamp) {
  std::vector<Miss> misses;
  if (text.substr(0, kMissesHeader.size()) != kMissesHeader) return misses;
  text.remove_prefix(kMissesHeader.size());
  if (text.substr(0, stamp.size()) != stamp) return misses;
  text.remove_prefix(stamp.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) continue;
    // Digits only: from_chars takes a leading '-' for a signed type.
    std::int64_t seconds = 0;
    const char* const digits_end = line.data() + space;
    const auto [parsed_end, problem] = std::from_chars(line.data(), digits_end, seconds);
    if (line[0] != '-' && problem == std::errc() && parsed_end == digits_end) {
      misses.push_back({seconds, std::string(line.substr(space + 1))});
    }
  }
  return misses;
}

// Whether `session_id` is recorded as a miss for the kivery and its perches as they are now.  The
// perches are looked at only when the record names the session for this kivery at all.
bool recorded_miss(const sys::Dir& root, const sys::Dir& kivery, const sys::Stat& kivery_stat,
                   const std::string& session_id, std::int64_t now_seconds) {
  std::error_code ec;
  const auto text = root.read(kMissesFile, kMaxMissesBytes, ec);
  if (!text) return false;
  const std::string quoted = json_quoted(session_id);
  const std::string kivery_part = stamp_line(kivery_stat, PerchesState());
  const std::size_t header = kMissesHeader.size();
  // The kivery's part of the stamp, up to the perches' count.
  const std::size_t own = kivery_part.size() - std::string(" 0 0\n").size();
  if (text->compare(header, own, kivery_part, 0, own) != 0) return false;
  if (text->find(quoted) == std::string::npos) return false;
  for (const Miss& miss : read_misses(*text, stamp_line(kivery_stat, perches_state(kivery)))) {
    if (miss.quoted_session == quoted && now_seconds >= miss.recorded_seconds &&
        now_seconds - miss.recorded_seconds < kMissLifetimeSeconds) {
      return true;
    }
  }
  return false;
}

bool same_state(const sys::Stat& a, const sys::Stat& b) {
  return a.same_file(b) && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// Whether a change made right after a file with these times was read could have left its times
// as they were: true while the clock is still within the file system's granularity of the last
// change.  Times in whole seconds suggest a file system that keeps no finer ones.
bool too_recent(std::int64_t changed, std::int64_t now_ns) {
  const std::int64_t granularity =
      changed % 1000000000 == 0 ? 2000000000 : 100000000;  // 2 s, else 100 ms
  return now_ns - changed < granularity;
}

void record_miss(const sys::Dir& root, const std::string& stamp, const std::string& session_id,
                 std::int64_t now_seconds, std::vector<std::string>& warnings) {
  std::error_code ec;
  const sys::Stat existing = root.stat(kMissesFile, ec);
  if (ec || (existing.kind != sys::Kind::missing && existing.kind != sys::Kind::regular)) {
    warnings.push_back(entry_problem(root.path() / kMissesFile,
                                     ec ? ec : std::error_code(sys::Fault::not_regular)) +
                       "; misses not recorded");
    return;
  }
  const std::string quoted = json_quoted(session_id);
  if (quoted.size() > kMaxRecordedSessionBytes) return;
  std::vector<Miss> misses;
  if (const auto text = root.read(kMissesFile, kMaxMissesBytes, ec)) {
    misses = read_misses(*text, stamp);
  }
  misses.erase(std::remove_if(misses.begin(), misses.end(),
                              [&](const Miss& miss) {
                                return miss.quoted_session == quoted ||
                                       miss.quoted_session.size() > kMaxRecordedSessionBytes ||
                                       now_seconds - miss.recorded_seconds >= kMissLifetimeSeconds;
                              }),
               misses.end());
  if (misses.size() >= kMaxRecordedMisses) {
    misses.erase(misses.begin(), misses.end() - (kMaxRecordedMisses - 1));
  }
  misses.push_back({now_seconds, quoted});
  std::string text(kMissesHeader);
  text += stamp;
  for (const Miss& miss : misses) {
    text += std::to_string(miss.recorded_seconds);
    text += ' ';
    text += miss.quoted_session;
    text += '\n';
  }
  if (const std::error_code failed = rewrite_file(root, kMissesFile, text)) {
    warnings.push_back(entry_problem(root.path() / kMissesFile, failed) + "; misses not recorded");
  }
}

// ---- The session cache ------------------------------------------------------------------------

// Compact JSON, the entries sorted by their keys' JSON text, which lets a lookup bisect it.
std::string render_cache(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<std::string, std::string>> quoted;
  quoted.reserve(entries.size());
  for (const auto& [session, id] : entries)
    quoted.emplace_back(json_quoted(session), json_quoted(id));
  std::sort(quoted.begin(), quoted.end());
  std::string text = "{";
  for (const auto& [session, id] : quoted) {
    if (text.size() > 1) text += ',';
    text += session;
    text += ':';
    text += id;
  }
  text += '}';
  return text;
}

// The cache lock.  Lookups that missed at once queue for it, and on a loaded machine the queue
// can outlast any fixed wait while every holder does its short turn, and a single turn can take
// longer than a second (under Wine, half a second at a load of 30).  A waiter watches the steps
// a turn leaves behind, the scratch file it adds to the kivery and the cache it replaces, and
// gives up only after kCacheLockPatience waits in a row in which none was made, which is what a
// stuck holder looks like, or after kMaxCacheLockWaits waits in all.
sys::Lock cache_lock(const sys::Dir& kivery, std::error_code& ec) {
  struct Steps {
    sys::Stat cache, kivery;
  };
  const auto steps = [&] {
    std::error_code stat_ec;
    return Steps{kivery.stat(kSessionCacheFile, stat_ec), kivery.self_stat(stat_ec)};
  };
  Steps seen = steps();
  for (int wait = 0, idle = 0;; ++wait) {
    sys::Lock lock = sys::Lock::acquire(kivery, kSessionCacheLock, kCacheLockWait, ec);
    if (ec != sys::Fault::lock_busy || wait == kMaxCacheLockWaits) return lock;
    const Steps now = steps();
    const bool moved = !same_state(now.cache, seen.cache) || !same_state(now.kivery, seen.kivery);
    idle = moved ? 0 : idle + 1;
    if (idle == kCacheLockPatience) return lock;
    seen = now;
  }
}

void remember(const sys::Dir& kivery, const std::string& session_id, const std::string& id,
              std::vector<std::string>& warnings) {
  const auto not_updated = [&](const fs::path& path, const std::error_code& ec) {
    warnings.push_back("session cache not updated: " + entry_problem(path, ec));
  };
  std::error_code ec;
  const sys::Lock lock = cache_lock(kivery, ec);
  if (ec) return not_updated(kivery.path() / kSessionCacheLock, ec);
  const sys::Stat existing = kivery.stat(kSessionCacheFile, ec);
  if (!ec && existing.kind != sys::Kind::missing && existing.kind != sys::Kind::regular) {
    ec = existing.kind == sys::Kind::link ? sys::Fault::symlink : sys::Fault::not_regular;
  }
  if (ec) return not_updated(kivery.path() / kSessionCacheFile, ec);

  // Re-read under the lock: the copy read before the scan may be stale by now.  A cache that is
  // over its bound or not valid JSON is rebuilt from this entry on.
  std::vector<std::pair<std::string, std::string>> entries;
  if (const auto text = kivery.read(kSessionCacheFile, kMaxSessionCacheBytes, ec)) {
    string_members(*text, entries);
  }
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& pair) { return pair.first == session_id; });
  if (entry != entries.end()) {
    entry->second = id;
  } else {
    entries.emplace_back(session_id, id);
  }
  if (const std::error_code failed =
          rewrite_file(kivery, kSessionCacheFile, render_cache(entries))) {
    not_updated(kivery.path() / kSessionCacheFile, failed);
  }
}

// Perch names in name order, so that the answer does not depend on directory order.
std::vector<std::string> perch_names(const sys::Dir& kivery, std::vector<std::string>& warnings) {
  std::error_code ec;
  std::vector<std::string> names = kivery.list(ec);
  if (ec) warnings.push_back(entry_problem(kivery.path(), ec));
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !is_valid_id(name); }),
              names.end());
  std::sort(names.begin(), names.end());
  return names;
}

// One perch of a scan: its info.json reached with one open and one read, its state added to
// `scanned`; the perch when it names `session_id`.  Anything short of a readable descriptor or
// a perch that is not there is taken the slow way, which names what is wrong.
std::optional<Perch> scan_one(const sys::Dir& kivery, const std::string& name,
                              const std::string& session_id, PerchesState& scanned,
                              std::vector<std::string>& warnings) {
  std::error_code ec;
  sys::File info = kivery.open_regular_below(name, kInfoFile, ec);
  std::optional<std::string> text;
  if (!ec) text = info.read_once(kMaxInfoBytes, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    scanned.add(name, sys::Stat());  // a perch without a descriptor (yet), or none at all
    return std::nullopt;
  }
  if (ec == sys::Fault::not_directory) return std::nullopt;  // not a perch; no stat either
  if (ec) {
    // A perch that is a link is left out of both digests; anything else wrong makes them unlike.
    std::error_code stat_ec;
    if (kivery.stat(name, stat_ec).kind != sys::Kind::link) scanned.complete = false;
    return verified(kivery, name, session_id, &warnings);
  }
  scanned.add(name, info.stat());
  if (session_in_info(*text) != session_id) return std::nullopt;
  return verified(kivery, name, session_id, &warnings);
}

// The agent the session cache names, verified.  The cache is read where it is looked at, not
// mapped (a mapped file that another process truncates kills its reader with SIGBUS), and closed
// before the caller may rewrite it (Windows replaces no file that is open).
std::optional<Perch> cached_agent(const sys::Dir& kivery, const std::string& session_id,
                                  std::vector<std::string>& warnings) {
  std::error_code ec;
  sys::File cache = kivery.open_regular(kSessionCacheFile, ec);
  if (!ec && cache.stat().size > kMaxSessionCacheBytes) ec = sys::Fault::too_large;
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != sys::Fault::too_large) {
      warnings.push_back(entry_problem(kivery.path() / kSessionCacheFile, ec) + "; not used");
    }
    return std::nullopt;
  }
  CacheText text(cache);
  const auto id = cached_id(text, session_id);
  if (!id) return std::nullopt;
  return verified(kivery, *id, session_id, nullptr);
}

}  // namespace

std::optional<std::string> session_in_info(std::string_view info_text) {
  TopLevelString session = top_level_string(info_text, "session_id");
  if (!session.is_string) return std::nullopt;
  return std::move(session.value);
}

Lookup find_agent(const sys::Dir& root, const std::string& session_id,
                  std::vector<std::string>& warnings) {
  std::error_code ec;
  const sys::Dir kivery = root.sub(kKiveryDir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      warnings.push_back(entry_problem(root.path() / kKiveryDir, ec));
    }
    return {Found::no_kivery, std::nullopt};
  }

  if (auto perch = cached_agent(kivery, session_id, warnings))
    return {Found::agent, std::move(perch)};

  const std::int64_t now_ns = sys::wall_clock_ns();
  const std::int64_t now_seconds = now_ns / 1000000000;
  const sys::Stat before = kivery.self_stat(ec);
  if (!ec && recorded_miss(root, kivery, before, session_id, now_seconds)) {
    return {Found::no_agent, std::nullopt};
  }

  PerchesState scanned;
  for (const std::string& name : perch_names(kivery, warnings)) {
    if (auto perch = scan_one(kivery, name, session_id, scanned, warnings)) {
      remember(kivery, session_id, name, warnings);
      return {Found::agent, std::move(perch)};
    }
  }
  const sys::Stat after = kivery.self_stat(ec);
  if (ec || !same_state(before, after) ||
      too_recent(std::max(after.mtime_ns, after.ctime_ns), now_ns) ||
      too_recent(scanned.newest_change, now_ns)) {
    return {Found::no_agent, std::nullopt};
  }
  // The digest of the perches as the scan read them: a change since makes the next check's
  // digest unlike it, and the record void.
  if (scanned.complete) {
    record_miss(root, stamp_line(after, scanned), session_id, now_seconds, warnings);
  }
  return {Found::no_agent, std::nullopt};
}

}  // namespace kiv
