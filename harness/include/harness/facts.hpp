// The facts beside a failed check: what its condition looked at, noted as the look-up happens and
// described only when the check fails.  A check shows the facts noted since the check before it,
// so a check whose condition is `path_exists(p)` shows what is at p, and one that compares a
// query's answer shows the query and its database.  The look-ups note themselves (fs.cpp, the
// query trace, a tool run's transcript); a suite needs to do nothing.
//
//   looked at '/h/.zel/kivery/.session-cache': absent
//   the same name elsewhere: '/h/.zel/kivery/agent/.session-cache', a file of 45 bytes
//   '/h/.zel/kivery' holds 1 entry: agent
//   the figure counts the rows of: SELECT COUNT(*) FROM messages WHERE delivered = 1
//   in the database '/h/.zel/kivery/agent/spool.db', a file of 8192 bytes
//
// Every text taken from outside the suite (paths, names, statements, a tool's first line) goes
// through outside_text() alone: escaped and bounded, whatever it holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct Fact {
  enum class Kind { Path, Query, Line };
  Kind kind = Kind::Line;
  std::filesystem::path path;  // Path: what was looked at; Query: the database file
  std::string text;            // Query: the statement; Line: the whole line, made safe already
};

// How many facts one check keeps (the last ones noted), and how many names of a directory a fact
// line shows.
inline constexpr std::size_t kFactsKept = 8;
inline constexpr std::size_t kNamesShown = 20;
// How many bytes of one outside text a fact line shows.
inline constexpr std::size_t kOutsideTextBytes = 512;

// `bytes` as a fact line shows them: every control character escaped as the transcript escapes
// it (line feeds too: a fact is one line), invalid UTF-8 as U+FFFD, and past kOutsideTextBytes cut
// with "...".  The one escape of outside text in what the facts print.
std::string outside_text(std::string_view bytes);

// `p` in single quotes, through outside_text.
std::string outside_path(const std::filesystem::path& p);

// Notes for the current test's next check; outside a test they are dropped.
void note_path_looked_at(const std::filesystem::path& p);
void note_query(std::string_view statement, const std::filesystem::path& database);
void note_fact_line(std::string line);

// The current test's notes as lines, two blanks in front of each; they are then dropped.
std::vector<std::string> take_fact_lines();
// Drops the current test's notes.
void drop_facts() noexcept;

// The lines of one fact, as they stand now on disk.
std::vector<std::string> describe_fact(const Fact& fact);

}  // namespace harness
