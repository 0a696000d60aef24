// Where kiv keeps its data: the data root taken from the environment, and the fixed names of the
// entries in a perch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

namespace fs = std::filesystem;

// The parts of the process environment kiv reads, captured once so the commands can be run
// against any environment (the tests build their own).
struct Environment {
  std::optional<fs::path> zel_home;      // ZEL_HOME
  std::optional<fs::path> home;          // HOME
  std::optional<fs::path> user_profile;  // USERPROFILE (read on Windows only)
  std::string session_id;                // KIV_SESSION_ID

  static Environment from_process();
};

// ZEL_HOME, else <home>/.zel, where home is HOME or, failing that, USERPROFILE.
std::optional<fs::path> data_root(const Environment& env);

inline constexpr const char* kInfoFile = "info.json";
inline constexpr const char* kSpoolFile = "spool.db";
inline constexpr const char* kHasMessagesFlag = ".has-messages";
inline constexpr const char* kIdleReadyFlag = ".idle-ready";

// A path as UTF-8 text, for SQLite and for messages; never throws.
std::string utf8(const fs::path& path);

}  // namespace kiv
