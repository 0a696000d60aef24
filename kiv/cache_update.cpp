// The session cache updated: under its lock, taken with a wait that goes on while other lookups'
// turns make steps, the cache is read again, the entry set and the file rewritten whole through
// its scratch file (rewrite.hpp), so that readers, which take no lock, never see a torn file.
#include <algorithm>
#include <chrono>

#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/rewrite.hpp"
#include "kiv/session_parts.hpp"

namespace kiv::lookup {

namespace {

constexpr auto kCacheLockWait = std::chrono::milliseconds(1000);
constexpr int kMaxCacheLockWaits = 64;
// Waits of kCacheLockWait in a row in which no other lookup's turn made a step, after which a
// waiter takes the holder for stuck: five seconds, what a hook gives a spool's lock too.
constexpr int kCacheLockPatience = 5;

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
// longer than a second on a loaded machine or under Wine.  A waiter watches the steps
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

}  // namespace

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

}  // namespace kiv::lookup
