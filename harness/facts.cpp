// Facts of failed checks: the notes of the current test (kept in its TestContext), and what is on
// disk at the paths they name, looked at with symlink_status only: a link is named, never followed,
// and nothing is opened.
#include "harness/facts.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "harness/capture.hpp"
#include "harness/fs.hpp"
#include "harness/text.hpp"

namespace harness {
namespace fs = std::filesystem;

namespace {

void note(Fact fact) {
  std::vector<Fact>* facts = current_facts();
  if (facts == nullptr) return;
  if (facts->size() >= kFactsKept) facts->erase(facts->begin());
  facts->push_back(std::move(fact));
}

// What is at `p` itself: "absent", "a file of 12 bytes", "a directory", "a link to 'x'", ...
std::string what_is_at(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(p, ec);
  switch (status.type()) {
    case fs::file_type::not_found:
      return "absent";
    case fs::file_type::regular: {
      const auto size = fs::file_size(p, ec);
      if (ec) return "a file of unknown size";
      return "a file of " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
    }
    case fs::file_type::directory:
      return "a directory";
    case fs::file_type::symlink: {
      const fs::path target = fs::read_symlink(p, ec);
      return ec ? std::string("a link whose target cannot be read")
                : "a link to " + outside_path(target);
    }
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      break;
  }
  return ec ? "not to be looked at: " + ec.message() : std::string("an entry of unknown kind");
}

// The first kNamesShown names in directory `dir`, in byte order, and in `total` how many it
// holds: a directory of any size costs the few names kept.
std::vector<std::string> names_in(const fs::path& dir, std::size_t& total) {
  std::vector<std::string> names;
  total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    ++total;
    std::string name = path_to_utf8(it->path().filename());
    if (names.size() == kNamesShown && !(name < names.back())) continue;
    names.insert(std::upper_bound(names.begin(), names.end(), name), std::move(name));
    if (names.size() > kNamesShown) names.pop_back();
  }
  return names;
}

// Where an absent entry may have gone instead: the same name one directory up, or in a directory
// beside it.  Then what its directory holds.
void describe_absent(const fs::path& p, std::vector<std::string>& lines) {
  const fs::path dir = p.parent_path();
  const fs::path name = p.filename();
  std::size_t total = 0;
  const std::vector<std::string> names = names_in(dir, total);
  std::vector<fs::path> places;
  if (dir.has_parent_path() && dir.parent_path() != dir) places.push_back(dir.parent_path() / name);
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    std::error_code ec;
    const fs::path sub = dir / fs::path(std::u8string(names[i].begin(), names[i].end()));
    if (fs::symlink_status(sub, ec).type() == fs::file_type::directory)
      places.push_back(sub / name);
  }
  bool found = false;
  for (const fs::path& place : places) {
    std::error_code ec;
    if (fs::symlink_status(place, ec).type() == fs::file_type::not_found) continue;
    lines.push_back("  the same name elsewhere: " + outside_path(place) + ", " + what_is_at(place));
    found = true;
  }
  if (!found) {
    lines.push_back("  the same name elsewhere: none, in " + outside_path(dir.parent_path()) +
                    " nor in a directory of " + outside_path(dir));
  }
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    lines.push_back("  its directory " + outside_path(dir) + " is " + what_is_at(dir));
    return;
  }
  std::string held = "  " + outside_path(dir) + " holds " + std::to_string(total) +
                     (total == 1 ? " entry" : " entries");
  // As many names as fit the bound of one outside text, twice over: a line of a few KiB at most.
  std::size_t shown = 0;
  while (shown < names.size() && shown < kNamesShown && held.size() < 2 * kOutsideTextBytes) {
    held += (shown == 0 ? ": " : ", ") + outside_text(names[shown]);
    ++shown;
  }
  if (total > shown) held += ", and " + std::to_string(total - shown) + " more";
  lines.push_back(held);
}

bool is_count(std::string_view statement) {
  std::string head(statement.substr(0, 13));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return head == "SELECT COUNT(";
}

}  // namespace

std::string outside_text(std::string_view bytes) {
  EscapeRules rules;
  rules.escape_invalid_bytes = true;  // a path's bytes must be told apart
  rules.limit = kOutsideTextBytes;
  Escaped shown = escape(bytes, rules);
  return shown.used < bytes.size() ? std::move(shown.text) + "..." : std::move(shown.text);
}

std::string outside_path(const fs::path& p) {
  return "'" + outside_text(path_to_utf8(p)) + "'";
}

void note_path_looked_at(const fs::path& p) {
  note({Fact::Kind::Path, p, {}});
}

void note_query(std::string_view statement, const fs::path& database) {
  note({Fact::Kind::Query, database, std::string(statement)});
}

void note_fact_line(std::string line) {
  note({Fact::Kind::Line, {}, std::move(line)});
}

std::vector<std::string> describe_fact(const Fact& fact) {
  std::vector<std::string> lines;
  switch (fact.kind) {
    case Fact::Kind::Path: {
      const std::string what = what_is_at(fact.path);
      lines.push_back("  looked at " + outside_path(fact.path) + ": " + what);
      if (what == "absent") describe_absent(fact.path, lines);
      break;
    }
    case Fact::Kind::Query:
      lines.push_back((is_count(fact.text) ? "  the figure counts the rows of: "
                                           : "  the value is the answer to: ") +
                      outside_text(fact.text));
      if (!fact.path.empty()) {
        lines.push_back("  in the database " + outside_path(fact.path) + ", " +
                        what_is_at(fact.path));
      }
      break;
    case Fact::Kind::Line:
      lines.push_back(fact.text);
      break;
  }
  return lines;
}

std::vector<std::string> take_fact_lines() {
  std::vector<Fact>* facts = current_facts();
  if (facts == nullptr) return {};
  std::vector<std::string> lines;
  for (const Fact& fact : *facts) {
    for (std::string& line : describe_fact(fact)) lines.push_back(std::move(line));
  }
  facts->clear();
  return lines;
}

void drop_facts() noexcept {
  if (std::vector<Fact>* facts = current_facts()) facts->clear();
}

}  // namespace harness
