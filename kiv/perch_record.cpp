// The record of perches in the data root's .session-misses: its text format, read whole and
// trusted only while whole, in its format and within its lifetime; written under its lock, the
// old record removed before the new one moves into its free name.
#include <charconv>

#include "kiv/ids.hpp"
#include "kiv/limits.hpp"
#include "kiv/rewrite.hpp"
#include "kiv/session_parts.hpp"

namespace kiv::lookup {

namespace {

constexpr std::string_view kRecordHeader = "kiv session misses 2\n";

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

}  // namespace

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

std::string kivery_stamp(const sys::Stat& kivery) {
  return std::to_string(kivery.device) + ' ' + std::to_string(kivery.inode) + ' ' +
         std::to_string(kivery.mtime_ns) + ' ' + std::to_string(kivery.ctime_ns);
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
  // at once (auto_da_alloc, its guard for files replaced without a flush), a wait a record needs
  // no guard for: one lost costs a read of every perch, as none does.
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

}  // namespace kiv::lookup
