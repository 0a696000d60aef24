// Session lookup.
//
// The session cache is a compact JSON object from session ids to kiv ids.  A lookup searches its
// text for the session's key instead of parsing it, so a cache of 10,000 sessions costs about what
// one of a single session does; whatever it finds is only a hint, trusted once the perch it names
// is a real directory whose info.json names the session.  Updates happen under a lock file (taken
// with a bounded wait, skipped when it cannot be had) and replace the file atomically, so readers,
// which take no lock, never see a torn file.
//
// A session that the cache does not name is answered from the record of perches in the data root's
// .session-misses: each perch's name, a hash of what a stat of its info.json gave (identity, size,
// times) when it was read, and the session it named then; and the kivery's identity and times while
// that listing holds.  A perch created, removed or renamed changes the kivery's times, and an
// info.json rewritten, in place or by a rename, changes its own; so a lookup stats every perch's
// info.json it knows (one call each; the kivery is listed again only when it changed), and reads
// only those whose stat changed and those new to it (in a kivery of hundreds of perches the stats,
// and the reads, are spread over a few threads).  A session's first prompt costs what any later one
// does; a perch that changed costs one read.  The record lives outside the kivery so that writing
// it changes nothing it describes.  A stat is trusted only once the change it shows is older than
// the file system's time granularity, so a change in the same clock tick as the read cannot hide;
// such a perch, and one whose descriptor cannot be read, is read at every lookup.  The whole record
// is trusted for a minute after the read of all perches that began it.

#include "kiv/session.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <memory>
#include <new>

#include "kiv/ids.hpp"
#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/parallel.hpp"
#include "kiv/paths.hpp"
#include "kiv/rewrite.hpp"

namespace kiv {

namespace {

constexpr std::string_view kRecordHeader = "kiv session misses 2\n";
// A perch's session id's JSON text at most that the record keeps, so that a record of many
// perches stays within the kMaxMissesBytes that a lookup reads back; a perch naming a longer id is
// read at every lookup.
constexpr std::size_t kMaxRecordedSessionBytes = 4032;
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
    // An entry that is no directory is no perch; one that is a link or cannot be opened is named,
    // as an info.json that cannot be read is.
    if (warnings != nullptr && ec != std::errc::no_such_file_or_directory &&
        ec != sys::Fault::not_directory) {
      warnings->push_back(entry_problem(kivery.path() / id, ec) + "; skipped");
    }
    return std::nullopt;
  }
  std::optional<std::string> named;
  try {
    const auto info = dir.read(kInfoFile, kMaxInfoBytes, ec);
    if (info) named = session_in_info(*info);
  } catch (const std::bad_alloc&) {  // no memory for this one: it alone is skipped
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  if (ec) {
    if (warnings != nullptr && ec != std::errc::no_such_file_or_directory) {
      warnings->push_back(entry_problem(dir.path() / kInfoFile, ec) + "; skipped");
    }
    return std::nullopt;
  }
  if (named != session_id) return std::nullopt;
  return Perch{id, std::move(dir)};
}

// ---- The record of perches --------------------------------------------------------------------

// What a stat of an info.json says of its content: its identity, size and times, hashed.
std::uint64_t state_of(const sys::Stat& info) {
  std::uint64_t h = 14695981039346656037ull;
  for (const std::uint64_t part :
       {static_cast<std::uint64_t>(info.kind), info.device, info.inode, info.size,
        static_cast<std::uint64_t>(info.mtime_ns), static_cast<std::uint64_t>(info.ctime_ns)}) {
    h = (h ^ part) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h;
}

// One perch as the record keeps it: the state of its info.json when it was read and the session
// it named then, as JSON text (empty: it named none).  An entry that is not `known` (its
// descriptor could not be read, changed too recently to be told from a later change, or names an
// id too long to keep) is read again at every lookup.
// Its texts are views into the record that holds it, which a lookup of 1,000 perches reads and
// writes without a string of its own for each.
struct PerchEntry {
  std::string_view name;
  bool known = false;
  std::uint64_t state = 0;
  std::string_view quoted_session;

  bool operator==(const PerchEntry&) const = default;
};

struct Record {
  std::int64_t read_seconds = 0;    // when the perches were all read; the lifetime counts from it
  std::string_view kivery;          // the kivery's stamp while its listing holds; empty: list it
  std::vector<PerchEntry> perches;  // in name order

  Record() = default;
  Record(const Record&) = delete;  // the views point into it
  Record& operator=(const Record&) = delete;

  // The entry for `name`, looked for from `from` on: names are asked for in increasing order.
  const PerchEntry* find(std::string_view name, std::size_t& from) const {
    while (from < perches.size() && perches[from].name < name) ++from;
    return from < perches.size() && perches[from].name == name ? &perches[from] : nullptr;
  }
  // `text` kept for as long as the record, for views into it.
  std::string_view keep(std::string text) { return kept_.emplace_back(std::move(text)); }

 private:
  std::deque<std::string> kept_;  // a deque: keeping more never moves what it holds
};

std::string kivery_stamp(const sys::Stat& kivery) {
  return std::to_string(kivery.device) + ' ' + std::to_string(kivery.inode) + ' ' +
         std::to_string(kivery.mtime_ns) + ' ' + std::to_string(kivery.ctime_ns);
}

// The next line of `text`, without its line break; false when no whole line is left.
bool next_line(std::string_view& text, std::string_view& line) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

// `<state in hex, or -> <name> <session as JSON text, or ->`.
std::optional<PerchEntry> parse_entry(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PerchEntry entry;
  const std::string_view state = line.substr(0, first);
  entry.name = line.substr(first + 1, second - first - 1);
  const std::string_view session = line.substr(second + 1);
  if (!is_valid_id(entry.name)) return std::nullopt;
  if (state != "-") {
    const auto [end, problem] =
        std::from_chars(state.data(), state.data() + state.size(), entry.state, 16);
    if (problem != std::errc() || end != state.data() + state.size()) return std::nullopt;
    entry.known = true;
  }
  if (session != "-") {
    if (session.empty() || session.front() != '"') return std::nullopt;
    entry.quoted_session = session;
  }
  return entry;
}

// Reads the record into `record`, empty as given: false when it is missing, not whole, in another
// format or past its lifetime.
bool read_record(const sys::Dir& root, std::int64_t now_seconds, Record& record) {
  std::error_code ec;
  auto content = root.read(kMissesFile, kMaxMissesBytes, ec);
  if (!content || content->compare(0, kRecordHeader.size(), kRecordHeader) != 0) return false;
  std::string_view rest = record.keep(std::move(*content)), line;
  rest.remove_prefix(kRecordHeader.size());
  if (!next_line(rest, line)) return false;
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || line[0] == '-') return false;
  // Digits only: from_chars takes a leading '-' for a signed type.
  const auto [end, problem] =
      std::from_chars(line.data(), line.data() + space, record.read_seconds);
  if (problem != std::errc() || end != line.data() + space || now_seconds < record.read_seconds ||
      now_seconds - record.read_seconds >= kMissLifetimeSeconds) {
    return false;
  }
  // The count of perches, so that a record cut at a line's end is not taken for a smaller one.
  std::string_view tail = line.substr(space + 1);
  const std::size_t count_end = tail.find(' ');
  std::size_t count = 0;
  const auto [count_parsed, count_problem] =
      std::from_chars(tail.data(), tail.data() + std::min(count_end, tail.size()), count);
  if (count_end == std::string_view::npos || count_problem != std::errc() ||
      count_parsed != tail.data() + count_end) {
    return false;
  }
  tail.remove_prefix(count_end + 1);
  if (tail != "-") record.kivery = tail;
  record.perches.reserve(std::min(count, rest.size() / 6));  // a line is at least "- a -\n"
  while (next_line(rest, line)) {
    const auto entry = parse_entry(line);
    if (!entry || (!record.perches.empty() && record.perches.back().name >= entry->name)) {
      return false;
    }
    record.perches.push_back(*entry);
  }
  return rest.empty() && record.perches.size() == count;
}

std::string render_record(const Record& record) {
  std::string text(kRecordHeader);
  text += std::to_string(record.read_seconds);
  text += ' ';
  text += std::to_string(record.perches.size());
  text += ' ';
  text += record.kivery.empty() ? "-" : record.kivery;
  text += '\n';
  char state[17];
  for (const PerchEntry& entry : record.perches) {
    if (entry.known) {
      const auto end = std::to_chars(state, state + sizeof state, entry.state, 16).ptr;
      text.append(state, end);
    } else {
      text += '-';
    }
    text += ' ';
    text += entry.name;
    text += ' ';
    text += entry.quoted_session.empty() ? "-" : entry.quoted_session;
    text += '\n';
  }
  return text;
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

void write_record(const sys::Dir& root, const Record& record, std::vector<std::string>& warnings) {
  std::error_code ec;
  const sys::Stat existing = root.stat(kMissesFile, ec);
  if (ec || (existing.kind != sys::Kind::missing && existing.kind != sys::Kind::regular)) {
    const sys::Fault fault =
        existing.kind == sys::Kind::link ? sys::Fault::symlink : sys::Fault::not_regular;
    warnings.push_back(entry_problem(root.path() / kMissesFile, ec ? ec : fault) +
                       "; misses not recorded");
    return;
  }
  const std::string text = render_record(record);
  if (text.size() > kMaxMissesBytes) return;  // a kivery this large is scanned at every miss
  // Written under the record's lock, taken only if it is free at once: a lookup that finds it
  // held leaves the record to its holder, which writes what it found as this one would.  Under
  // the lock the scratch file is the holder's alone (rewrite.hpp), so one a killed writer left is
  // written over, never piled up beside.
  std::error_code failed;
  const sys::Lock lock =
      sys::Lock::acquire(root, lock_name(kMissesFile), std::chrono::milliseconds(0), failed);
  if (failed == sys::Fault::lock_busy) return;
  // Not rewrite_locked(): a rename over an existing file makes ext4 write the new file's data out
  // at once (auto_da_alloc, its guard for files replaced without a flush), half a millisecond or
  // more, which a record needs no guard for: one lost costs a read of every perch, as none does.
  // So the old record goes first and the new one moves into a free name; a lookup in between
  // finds none and reads every perch.
  if (!failed) failed = write_scratch(root, kMissesFile, text);
  if (!failed) {
    const std::error_code removed = root.remove(kMissesFile);
    if (removed && removed != std::errc::no_such_file_or_directory) failed = removed;
  }
  if (!failed) failed = root.replace(scratch_name(kMissesFile), kMissesFile);
  if (failed) {
    if (lock.held()) (void)root.remove(scratch_name(kMissesFile));
    const std::string at = lock.held() ? kMissesFile : lock_name(kMissesFile);
    warnings.push_back(entry_problem(root.path() / at, failed) + "; misses not recorded");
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
          rewrite_locked(kivery, kSessionCacheFile, render_cache(entries))) {
    not_updated(kivery.path() / kSessionCacheFile, failed);
  }
}

// Perch names in name order, so that the answer does not depend on directory order.
// `listed` is false when the kivery could not be listed whole.
std::vector<std::string> perch_names(const sys::Dir& kivery, std::vector<std::string>& warnings,
                                     bool& listed) {
  std::error_code ec;
  std::vector<std::string> names = kivery.list(ec);
  listed = !ec;
  if (ec) warnings.push_back(entry_problem(kivery.path(), ec));
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !is_valid_id(name); }),
              names.end());
  std::sort(names.begin(), names.end());
  return names;
}

// One perch's info.json reached with one open and one read, and the session it names: what a
// walk's reads, which may run on several threads at once, find, before anything is kept.
struct Descriptor {
  std::error_code ec;
  sys::Stat stat;
  std::optional<std::string> session;
};

Descriptor read_descriptor(const sys::Dir& kivery, std::string_view name) {
  Descriptor out;
  sys::File info = kivery.open_regular_below(name, kInfoFile, out.ec);
  if (out.ec) return out;
  const std::optional<std::string> text = info.read_once(kMaxInfoBytes, out.ec);
  if (out.ec) return out;
  out.stat = info.stat();
  out.session = session_in_info(*text);
  return out;
}

// One perch read: the entry the record keeps for it (none when `name` is not a perch: not a
// directory, or a link) and the perch when it names `session_id`.  Anything short of a readable
// descriptor or a perch that is not there is taken the slow way, which names what is wrong, and
// read again at the next lookup.
struct ReadPerch {
  std::optional<PerchEntry> entry;
  std::optional<Perch> perch;
};

ReadPerch read_perch(const sys::Dir& kivery, std::string_view name, const Descriptor& read,
                     const std::string& session_id, std::int64_t now_ns, Record& keeper,
                     std::vector<std::string>& warnings) {
  ReadPerch out;
  PerchEntry& entry = out.entry.emplace();
  entry.name = name;
  if (read.ec == std::errc::no_such_file_or_directory) {  // a perch without a descriptor (yet)
    entry.known = true;
    entry.state = state_of(sys::Stat());
    return out;
  }
  if (read.ec == sys::Fault::not_directory) return {};
  const std::string id(name);
  if (read.ec == std::errc::not_enough_memory) {  // read again it would only fail again
    entry.known = false;
    warnings.push_back(entry_problem(kivery.path() / id / kInfoFile, read.ec) + "; skipped");
    return out;
  }
  if (read.ec) {
    std::error_code stat_ec;
    if (kivery.stat(name, stat_ec).kind == sys::Kind::link) out.entry.reset();
    out.perch = verified(kivery, id, session_id, &warnings);
    return out;
  }
  entry.state = state_of(read.stat);
  entry.known = !too_recent(std::max(read.stat.mtime_ns, read.stat.ctime_ns), now_ns);
  if (read.session) {
    std::string quoted = json_quoted(*read.session);
    if (quoted.size() <= kMaxRecordedSessionBytes) {
      entry.quoted_session = keeper.keep(std::move(quoted));
    } else {
      entry.known = false;
    }
  }
  if (read.session == session_id) out.perch = verified(kivery, id, session_id, &warnings);
  return out;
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

// One perch of a walk: its name and the record's entry for it (nullptr: the record has none).
struct Step {
  std::string_view name;
  const PerchEntry* was;
};

// The perches a walk looks at: the record's, while its listing holds, else the kivery's listing.
std::vector<Step> steps_of(const Record& old, bool listing_held,
                           const std::vector<std::string>& listed) {
  std::vector<Step> steps;
  steps.reserve(listing_held ? old.perches.size() : listed.size());
  if (listing_held) {
    for (const PerchEntry& entry : old.perches) steps.push_back({entry.name, &entry});
  } else {
    std::size_t cursor = 0;
    for (const std::string& name : listed) steps.push_back({name, old.find(name, cursor)});
  }
  return steps;
}

// What a walk's two passes over the perches found, each pass calls independent of one another and
// spread over a few threads when there are many (see parallel.hpp): first a stat of each perch's
// info.json that the record may answer for, those whose entry was read whole and names another
// session (one that named this session is read, which verifies it), `held` while the stat finds
// the info.json as it was read; then a read of each perch not held, in `reads`, in step order.
struct Looks {
  std::vector<char> held;  // char, not bool: threads write bytes of their own
  std::vector<Descriptor> reads;
};

Looks look_at(const sys::Dir& kivery, const std::vector<Step>& steps, std::string_view quoted) {
  constexpr std::size_t kStatsPerThread = 125;  // a stat costs a few microseconds
  constexpr std::size_t kReadsPerThread = 32;   // a read four system calls
  Looks looks;
  looks.held.assign(steps.size(), 0);
  std::vector<std::size_t> indices;  // of the steps to stat, then of those to read
  for (std::size_t n = 0; n < steps.size(); ++n) {
    const PerchEntry* was = steps[n].was;
    if (was != nullptr && was->known && was->quoted_session != quoted) indices.push_back(n);
  }
  spread(indices.size(), kStatsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t n = indices[i];
      std::error_code ec;
      const sys::Stat info = kivery.stat_below(steps[n].name, kInfoFile, ec);
      looks.held[n] = !ec && state_of(info) == steps[n].was->state;
    }
  });
  indices.clear();
  for (std::size_t n = 0; n < steps.size(); ++n) {
    if (!looks.held[n]) indices.push_back(n);
  }
  looks.reads.resize(indices.size());
  const auto read = [&](std::size_t i) {
    try {
      looks.reads[i] = read_descriptor(kivery, steps[indices[i]].name);
    } catch (const std::bad_alloc&) {  // no memory for the text: read_perch() names it
      looks.reads[i] = Descriptor{std::make_error_code(std::errc::not_enough_memory), {}, {}};
    }
  };
  spread(indices.size(), kReadsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) read(i);
  });
  // A read that found no memory while other threads held theirs is tried once more alone, so that
  // only a perch too large for the memory there is costs anything.
  for (std::size_t i = 0; i < looks.reads.size(); ++i) {
    if (looks.reads[i].ec == std::errc::not_enough_memory) read(i);
  }
  return looks;
}

// The perches' walk for a session that the cache does not name: each perch the record holds is
// taken from it while a stat of its info.json finds it as it was read, and the record's listing
// while the kivery is as it was; whatever changed, and whatever is new, is read.  `now` gets the
// record as the walk found it, unless every entry held (`all_held`: the record stands, and `now`
// is left empty, so that a lookup that changes nothing copies nothing).
struct Walk {
  std::optional<Perch> perch;      // the first in name order that names the session
  std::vector<OtherPerch> others;  // the rest that name it
  bool all_held = false;
};

Walk walk_perches(const sys::Dir& kivery, const Record& old, bool listing_held,
                  const std::vector<std::string>& listed, const std::string& session_id,
                  std::int64_t now_ns, Record& now, std::vector<std::string>& warnings) {
  const std::vector<Step> steps = steps_of(old, listing_held, listed);
  const Looks looks = look_at(kivery, steps, json_quoted(session_id));
  Walk walk;
  walk.all_held = listing_held;
  if (!walk.all_held) now.perches.reserve(steps.size());
  for (std::size_t n = 0, read = 0; n < steps.size(); ++n) {
    if (looks.held[n]) {
      if (!walk.all_held) now.perches.push_back(*steps[n].was);
      continue;
    }
    if (walk.all_held) {  // the first change: what held so far is copied now
      now.perches.reserve(steps.size());
      now.perches.assign(old.perches.begin(), old.perches.begin() + static_cast<std::ptrdiff_t>(n));
      walk.all_held = false;
    }
    const Descriptor& looked = looks.reads[read++];
    ReadPerch perch = read_perch(kivery, steps[n].name, looked, session_id, now_ns, now, warnings);
    if (perch.perch && !walk.perch) {
      walk.perch = std::move(perch.perch);
    } else if (perch.perch) {
      walk.others.push_back({std::string(steps[n].name), looked.stat});
    }
    if (perch.entry) now.perches.push_back(*perch.entry);
  }
  return walk;
}

// A session that the cache does not name, looked up in the record of perches and in whatever
// changed since it was written, and the record brought up to date on a miss.
Lookup lookup_perches(const sys::Dir& root, const sys::Dir& kivery, const std::string& session_id,
                      std::vector<std::string>& warnings) {
  const std::int64_t now_ns = sys::wall_clock_ns();
  const std::int64_t now_seconds = now_ns / 1000000000;
  std::error_code ec;
  const sys::Stat before = kivery.self_stat(ec);
  const bool kivery_known = !ec;
  Record old;
  const bool have_old = read_record(root, now_seconds, old);
  const bool listing_held = have_old && kivery_known && old.kivery == kivery_stamp(before);
  std::vector<std::string> listed;
  bool listed_whole = true;
  if (!listing_held) listed = perch_names(kivery, warnings, listed_whole);

  Record now;
  now.read_seconds = have_old ? old.read_seconds : now_seconds;
  Walk walk = walk_perches(kivery, old, listing_held, listed, session_id, now_ns, now, warnings);
  if (walk.perch) {
    remember(kivery, session_id, walk.perch->id, warnings);
    for (const OtherPerch& other : walk.others) {
      warnings.push_back((kivery.path() / other.id / kInfoFile).string() +
                         ": names this session too; " + walk.perch->id + " is its agent");
    }
    return {Found::agent, std::move(walk.perch), std::move(walk.others)};
  }
  if (walk.all_held) return {Found::no_agent, std::nullopt, {}};

  // The listing is kept only when the kivery did not change while it was read, and long enough
  // ago that a change in the same clock tick cannot hide.
  const sys::Stat after = kivery.self_stat(ec);
  if (kivery_known && !ec && same_state(before, after) &&
      !too_recent(std::max(after.mtime_ns, after.ctime_ns), now_ns)) {
    now.kivery = now.keep(kivery_stamp(after));
  }
  if (listed_whole && (!have_old || old.kivery != now.kivery || old.perches != now.perches)) {
    write_record(root, now, warnings);
  }
  return {Found::no_agent, std::nullopt, {}};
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
    return {Found::no_kivery, std::nullopt, {}};
  }

  // An entry that needs more memory than there is costs only itself (verified(), read_perch()); a
  // lookup that has no memory left even for its own bookkeeping ends as a miss that says so.
  try {
    if (auto perch = cached_agent(kivery, session_id, warnings))
      return {Found::agent, std::move(perch), {}};
    return lookup_perches(root, kivery, session_id, warnings);
  } catch (const std::bad_alloc&) {
    warnings.push_back(
        entry_problem(kivery.path(), std::make_error_code(std::errc::not_enough_memory)) +
        "; the session's agent not looked for");
    return {Found::no_agent, std::nullopt, {}};
  }
}

}  // namespace kiv
