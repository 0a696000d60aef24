// Session lookup and its cache.  The cache is a JSON object from session ids to kiv ids.  Updates
// are serialised by a lock file so concurrent misses never drop each other's entries, and each
// update replaces the file atomically so readers, which take no lock, never see a torn file.
#include "session.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "ids.hpp"
#include "paths.hpp"

namespace kiv {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCacheLockFile = ".session-cache.lock";

Json parse_object(const fs::path& file) {
  std::error_code ec;
  const auto text = read_file(file, ec);
  if (!text) return Json::object();
  Json document = Json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return Json::object();
  return document;
}

std::optional<std::string> cached_id(const Json& cache, const std::string& session_id) {
  const auto entry = cache.find(session_id);
  if (entry == cache.end() || !entry->is_string()) return std::nullopt;
  std::string id = entry->get<std::string>();
  if (!is_valid_id(id)) return std::nullopt;
  return id;
}

// Perch names in name order, so that the answer does not depend on directory order.
std::vector<std::string> perch_names(const fs::path& kivery) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(kivery, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8(it->path().filename());
    std::error_code kind_ec;
    if (is_valid_id(name) && it->is_directory(kind_ec)) names.push_back(name);
  }
  if (ec) throw KivError("cannot list " + utf8(kivery) + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> scan(const fs::path& kivery, const std::string& session_id) {
  for (const std::string& name : perch_names(kivery)) {
    if (session_of(kivery / name) == session_id) return name;
  }
  return std::nullopt;
}

void remember(const fs::path& kivery, const std::string& session_id, const std::string& id,
              std::ostream& warnings) {
  try {
    const FileLock lock(kivery / kCacheLockFile);
    // Re-read under the lock: the copy read before the scan may be stale by now.
    Json cache = parse_object(kivery / kSessionCacheFile);
    cache[session_id] = id;
    replace_file(kivery / kSessionCacheFile,
                 cache.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    warnings << "kiv: session cache not updated: " << e.what() << '\n';
  }
}

}  // namespace

std::optional<std::string> session_of(const fs::path& perch_dir) {
  const Json info = parse_object(perch_dir / kInfoFile);
  const auto session = info.find("session_id");
  if (session == info.end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

std::optional<Perch> find_agent(const fs::path& kivery, const std::string& session_id,
                                std::ostream& warnings) {
  const auto hit = cached_id(parse_object(kivery / kSessionCacheFile), session_id);
  if (hit && session_of(kivery / *hit) == session_id) return Perch{*hit, kivery / *hit};

  const auto found = scan(kivery, session_id);
  if (!found) return std::nullopt;
  remember(kivery, session_id, *found, warnings);
  return Perch{*found, kivery / *found};
}

}  // namespace kiv
