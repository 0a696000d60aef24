// What the parts of a session lookup (session.cpp) offer each other: the cache's text search
// (cache_search.cpp), its update (cache_update.cpp), the record of perches (perch_record.cpp) and
// the walk of perches (perch_walk.cpp).  For kiv_core's own files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kiv/session.hpp"
#include "kiv/sys.hpp"

namespace kiv::lookup {

// "<path>: <why>", the form of every line a lookup adds to its warnings.
inline std::string entry_problem(const fs::path& path, const std::error_code& ec) {
  return path.string() + ": " + sys::describe(ec);
}

// ---- The cache's text search (cache_search.cpp) ------------------------------------------------

// The kiv id the cache `cache` (open, within its bound) gives `session_id`, if it gives one: a
// hint to verify, never trusted as it stands.  Only the blocks looked at are read.
std::optional<std::string> cached_id(sys::File& cache, const std::string& session_id);

// ---- The cache's update (cache_update.cpp) -----------------------------------------------------

// Sets `session_id` to `id` in the kivery's session cache, under the cache's lock; a lock that
// cannot be had, or a cache that cannot be written, costs only the update and adds a warning.
void remember(const sys::Dir& kivery, const std::string& session_id, const std::string& id,
              std::vector<std::string>& warnings);

// ---- The record of perches (perch_record.cpp) --------------------------------------------------

// A perch's session id's JSON text at most that the record keeps, so that a record of many
// perches stays within the kMaxMissesBytes that a lookup reads back; a perch naming a longer id is
// read at every lookup.
inline constexpr std::size_t kMaxRecordedSessionBytes = 4032;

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

// What a stat of an info.json says of its content: its identity, size and times, hashed.
std::uint64_t state_of(const sys::Stat& info);
// The kivery's identity and times, as the record keeps them while its listing holds.
std::string kivery_stamp(const sys::Stat& kivery);
// Whether two stats show one file with the same times.
bool same_state(const sys::Stat& a, const sys::Stat& b);
// Whether a change made right after a file with these times was read could have left its times
// as they were: true while the clock is still within the file system's granularity of the last
// change.
bool too_recent(std::int64_t changed, std::int64_t now_ns);
// Reads the data root's record into `record`, empty as given: false when it is missing, not
// whole, in another format or past its lifetime (kMissLifetimeSeconds).
bool read_record(const sys::Dir& root, std::int64_t now_seconds, Record& record);
// Writes `record` as the data root's record, under its lock if that is free at once (a lookup
// that holds it writes what this one would); a record over kMaxMissesBytes is not written.
void write_record(const sys::Dir& root, const Record& record, std::vector<std::string>& warnings);

// ---- The walk of perches (perch_walk.cpp) ------------------------------------------------------

// The perch `id` when it is a real directory whose info.json names `session_id`; with `warnings`,
// a perch that cannot be opened and an info.json that cannot be read are named there.
std::optional<Perch> verified(const sys::Dir& kivery, const std::string& id,
                              const std::string& session_id, std::vector<std::string>* warnings);
// Perch names in name order, so that the answer does not depend on directory order; `listed` is
// false when the kivery could not be listed whole.
std::vector<std::string> perch_names(const sys::Dir& kivery, std::vector<std::string>& warnings,
                                     bool& listed);

// What a walk found: the agent, the other perches that name the session, and whether every entry
// of the record held.
struct Walk {
  std::optional<Perch> perch;      // the first in name order that names the session
  std::vector<OtherPerch> others;  // the rest that name it
  bool all_held = false;
};

// The perches' walk for a session that the cache does not name: each perch the record `old`
// holds is taken from it while a stat of its info.json finds it as it was read, and the record's
// listing while the kivery is as it was (`listing_held`; else `listed` is the kivery's listing);
// whatever changed, and whatever is new, is read.  `now` gets the record as the walk found it,
// unless every entry held (`all_held`: the record stands, and `now` is left empty).
Walk walk_perches(const sys::Dir& kivery, const Record& old, bool listing_held,
                  const std::vector<std::string>& listed, const std::string& session_id,
                  std::int64_t now_ns, Record& now, std::vector<std::string>& warnings);

}  // namespace kiv::lookup
