// The homes the benchmarks run kiv against, laid out in the suite's own formats: the host's
// settings, listening agents' perches (inbox, info.json, ready), spool databases with the tool's
// table, inbox message files, session caches and hook documents.  Built once per benchmark, in a
// temporary directory of its own; every step throws std::runtime_error when it cannot complete.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/process.hpp"
#include "harness/tempdir.hpp"

namespace bench {

namespace fs = std::filesystem;

// Agent and session ids of numbered agents, zero-padded so that name order is number order.
std::string agent_id(int n);
std::string session_id(int n);

// A sandbox home: .claude/settings.json and .claude/LIVE_AGENT_IDS.json, and a data root at
// .zel, which holds nothing until agents are added.
class Home {
 public:
  explicit Home(const fs::path& kiv);

  const fs::path& path() const { return dir_.path(); }
  fs::path kivery() const { return path() / ".zel" / "kivery"; }
  fs::path perch(std::string_view agent) const { return kivery() / std::string(agent); }

  // Lays down a listening agent's perch and returns it.
  fs::path add_agent(std::string_view agent, std::string_view session) const;
  // Agents 0 .. count-1, numbered as agent_id() and session_id() name them.
  void add_agents(int count) const;

  // kiv with `args`, pointed at this home as the suite points it (HOME, USERPROFILE, ZEL_HOME,
  // and KIV_SESSION_ID unless `session` is empty).
  harness::Command kiv(std::vector<std::string> args, std::string_view session) const;

 private:
  fs::path kiv_;
  harness::TempDir dir_;
};

// The session cache's text, mapping each session to its agent, as kiv writes it (sorted).
std::string session_cache(const std::vector<std::pair<std::string, std::string>>& entries);
void write_session_cache(const Home& home, const std::string& text);

// The documents the host hands the hooks on stdin.  `padding` adds that many keys before
// session_id, as a host with a large document would.
std::string hook_check_document(std::string_view session, int padding = 0);
std::string hook_idle_document(std::string_view session);

// Creates `db` with `rows` pending messages from "bench-sender", each body holding `marker` and
// its number.
void write_spool(const fs::path& db, int rows, std::string_view marker);
// The bodies of every message in the spool at `db`.
std::vector<std::string> spool_bodies(const fs::path& db);

// Writes `files` message files into the perch's inbox, in name order, each body holding `marker`
// and its number.
void write_inbox(const fs::path& perch, int files, std::string_view marker);

// Whole-file write and directory removal (the harness's) that throw when they fail.
void write_text(const fs::path& file, std::string_view text);
void remove_tree(const fs::path& path);

// How often `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle);

}  // namespace bench
