// Reading the environment and naming paths.
#include "kiv/paths.hpp"

#include "kiv/sys.hpp"

namespace kiv {

// Copies the environment into a plain struct, from which data_root() picks the first non-empty
// base; utf8() turns paths into text.
Environment Environment::from_process() {
  Environment env;
  env.zel_home = sys::env_path("ZEL_HOME");
  env.home = sys::env_path("HOME");
#ifdef _WIN32
  env.user_profile = sys::env_path("USERPROFILE");
#endif
  env.session_id = sys::env_text("KIV_SESSION_ID").value_or("");
  return env;
}

std::optional<fs::path> data_root(const Environment& env) {
  // Taken as it is, without ".zel". An empty path counts as unset; appending to one would give a
  // root relative to the working directory.
  if (env.zel_home && !env.zel_home->empty()) return *env.zel_home;
  if (env.home && !env.home->empty()) return *env.home / ".zel";
  if (env.user_profile && !env.user_profile->empty()) return *env.user_profile / ".zel";
  return std::nullopt;
}

std::string utf8(const fs::path& path) {
  try {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
  } catch (...) {
    return "<unprintable path>";
  }
}

}  // namespace kiv
