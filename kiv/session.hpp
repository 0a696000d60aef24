// Finding the agent of a host session: the kivery's session cache first, a scan of every perch's
// info.json when the cache cannot be trusted, and the answer written back to the cache.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace kiv {

namespace fs = std::filesystem;

struct Perch {
  std::string id;
  fs::path dir;
};

inline constexpr const char* kSessionCacheFile = ".session-cache";

// The session id that the perch's info.json names, if it can be read.
std::optional<std::string> session_of(const fs::path& perch_dir);

// The perch whose info.json names `session_id`.  A cache entry is trusted only while that perch
// still names the session.  Problems with the cache itself go to `warnings`, never fail the
// lookup.  Throws KivError when the kivery cannot be listed.
std::optional<Perch> find_agent(const fs::path& kivery, const std::string& session_id,
                                std::ostream& warnings);

}  // namespace kiv
