// The walk of perches for a session the cache does not name: a stat of each perch's info.json
// the record may answer for, then a read of each that changed or is new, each pass spread over a
// few threads in a kivery of hundreds (parallel.hpp); an entry that cannot be read costs itself.
#include <algorithm>
#include <new>

#include "kiv/ids.hpp"
#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/parallel.hpp"
#include "kiv/paths.hpp"
#include "kiv/session_parts.hpp"

namespace kiv::lookup {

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

namespace {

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
  sys::ThreadStacks stacks;  // both passes on one mapping
  const auto stat = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t n = indices[i];
      std::error_code ec;
      const sys::Stat info = kivery.stat_below(steps[n].name, kInfoFile, ec);
      looks.held[n] = !ec && state_of(info) == steps[n].was->state;
    }
  };
  spread(indices.size(), kStatsPerThread, stat, &stacks);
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
  const auto reads = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) read(i);
  };
  spread(indices.size(), kReadsPerThread, reads, &stacks);
  // A read that found no memory while other threads held theirs is tried once more alone, so that
  // only a perch too large for the memory there is costs anything.
  for (std::size_t i = 0; i < looks.reads.size(); ++i) {
    if (looks.reads[i].ec == std::errc::not_enough_memory) read(i);
  }
  return looks;
}

}  // namespace

// The perches' walk for a session that the cache does not name: each perch the record holds is
// taken from it while a stat of its info.json finds it as it was read, and the record's listing
// while the kivery is as it was; whatever changed, and whatever is new, is read.  `now` gets the
// record as the walk found it, unless every entry held (`all_held`: the record stands, and `now`
// is left empty, so that a lookup that changes nothing copies nothing).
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

}  // namespace kiv::lookup
