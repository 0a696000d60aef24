// Reading the environment and naming paths.  On Windows the variables are read as wide strings so
// that non-ASCII home directories survive.
#include "paths.hpp"

#include <cstdlib>

namespace kiv {

namespace {

#ifdef _WIN32
std::optional<fs::path> path_variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return fs::path(value);
}
#else
std::optional<fs::path> path_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}
#endif

}  // namespace

Environment Environment::from_process() {
  Environment env;
#ifdef _WIN32
  env.zel_home = path_variable(L"ZEL_HOME");
  env.home = path_variable(L"HOME");
  env.user_profile = path_variable(L"USERPROFILE");
#else
  env.zel_home = path_variable("ZEL_HOME");
  env.home = path_variable("HOME");
#endif
  if (const char* session = std::getenv("KIV_SESSION_ID")) env.session_id = session;
  return env;
}

std::optional<fs::path> data_root(const Environment& env) {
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
