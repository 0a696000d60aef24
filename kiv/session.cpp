// Session lookup: the cache first, then the record of perches and the walk of whatever changed.
// The parts each live in a file of their own (session_parts.hpp); this one puts them together.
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

#include <new>

#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/paths.hpp"
#include "kiv/session_parts.hpp"

namespace kiv {

using namespace lookup;

namespace {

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
  const auto id = cached_id(cache, session_id);
  if (!id) return std::nullopt;
  return verified(kivery, *id, session_id, nullptr);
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
