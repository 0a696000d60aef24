// Finding the agent of a host session: the kivery's session cache first, then the record of every
// perch's info.json as last read, which answers a miss with a stat a perch and has only what
// changed read again.  A session that is no agent's and a home without a kivery are ordinary
// outcomes, not faults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/sys.hpp"

namespace kiv {

namespace fs = std::filesystem;

inline constexpr const char* kKiveryDir = "kivery";
inline constexpr const char* kSessionCacheFile = ".session-cache";
inline constexpr const char* kSessionCacheLock = ".session-cache.lock";  // lock_name() of the cache
// The record of perches.  In the data root, not the kivery: its own updates must not change the
// kivery they describe.
inline constexpr const char* kMissesFile = ".session-misses";

// How long the record of perches is trusted at most after the read of every perch that began it,
// however still the kivery and its perches have been: a bound on what a fault a stat cannot see
// would cost (see session.cpp and perch_record.cpp).
inline constexpr std::int64_t kMissLifetimeSeconds = 60;

struct Perch {
  std::string id;
  sys::Dir dir;
};

enum class Found { agent, no_agent, no_kivery };

// A perch that names the session besides the one chosen, and what a stat of its info.json gave.
struct OtherPerch {
  std::string id;
  sys::Stat info;
};

struct Lookup {
  Found found = Found::no_kivery;
  std::optional<Perch> perch;      // with Found::agent
  std::vector<OtherPerch> others;  // other perches that name the session, when a walk found them
};

// The session id that an info.json's text names, if it names one.
std::optional<std::string> session_in_info(std::string_view info_text);

// Looks `session_id` up under the data root `root`.  Faults met on the way (a cache that cannot be
// read or written, a perch that is a link) are added to `warnings`, one line each, and never
// change the answer beyond making it slower.
Lookup find_agent(const sys::Dir& root, const std::string& session_id,
                  std::vector<std::string>& warnings);

}  // namespace kiv
