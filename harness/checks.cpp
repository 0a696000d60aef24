// Report texts of failed checks, their places in the source, and values made safe and short for
// them.
#include "harness/checks.hpp"

#include <algorithm>

#include "harness/facts.hpp"
#include "harness/text.hpp"

namespace harness {

void fail(std::string report) {
  throw TestFailure{std::move(report), {}, {}};
}

namespace {

// The root of the source tree as the compiler names its files: this file's own name less its
// place in the tree.  Empty when the compiler names files some other way.
std::string_view source_root() {
  constexpr std::string_view kHere = "harness/checks.cpp";
  const std::string_view file = std::source_location::current().file_name();
  if (file.size() < kHere.size()) return {};
  const std::string_view tail = file.substr(file.size() - kHere.size());
  for (std::size_t i = 0; i < kHere.size(); ++i) {
    const bool separator = kHere[i] == '/' && (tail[i] == '/' || tail[i] == '\\');
    if (!separator && tail[i] != kHere[i]) return {};
  }
  return file.substr(0, file.size() - kHere.size());
}

}  // namespace

std::string_view bare_function_name(std::string_view signature) {
  std::string_view name = signature;
  // The parameter list is the last parenthesised group: clang's "(anonymous namespace)" comes
  // before it, and qualifiers such as " const" after it.
  if (const auto close = name.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  if (const auto colons = name.rfind("::"); colons != std::string_view::npos) {
    name.remove_prefix(colons + 2);
  }
  if (const auto blank = name.rfind(' '); blank != std::string_view::npos) {
    name.remove_prefix(blank + 1);
  }
  return name.empty() ? signature : name;
}

std::string location_text(const std::source_location& where) {
  std::string file = where.file_name();
  const std::string_view root = source_root();
  if (!root.empty() && std::string_view(file).starts_with(root)) file.erase(0, root.size());
  std::replace(file.begin(), file.end(), '\\', '/');
  return file + ":" + std::to_string(where.line()) + " in " +
         std::string(bare_function_name(where.function_name()));
}

void fail_at(std::string report, const std::source_location& where) {
  throw TestFailure{std::move(report), location_text(where), take_fact_lines()};
}

void check_held() noexcept {
  drop_facts();
}

Shown show(std::string_view value, std::uint64_t not_kept) {
  Escaped shown = escape(value, {.keep_line_breaks = true, .limit = kShownValueBytes});
  std::string& out = shown.text;
  const std::size_t used = shown.used;  // bytes of `value` shown
  std::string notes;
  if (used < value.size()) notes = "... (" + std::to_string(value.size() - used) + " more bytes)";
  if (not_kept > 0) {
    if (!notes.empty()) notes += ' ';
    notes += "... (" + std::to_string(not_kept) + " bytes not kept)";
  }
  if (!notes.empty() && !out.empty() && out.back() != '\n') out += '\n';
  return Shown(out + notes);
}

std::string fill_placeholder(std::string_view message, std::string_view value) {
  std::string out(message);
  // The inserted value is not searched again, so a "{}" inside it stays as it is.
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string equality_report(std::string_view message, const Shown& actual, const Shown& expected) {
  std::string report;
  if (!message.empty()) {
    report += message;
    report += '\n';
  }
  // The two leading spaces make both values start in the same column.
  report += "  actual: " + actual.text() + "\nexpected: " + expected.text();
  return report;
}

void fail_setup(const Error& error, std::string_view context) {
  // fail throws, so the line after this one runs only with a context.
  if (context.empty()) fail(error.description);
  fail(std::string(context) + ": " + error.description);
}

}  // namespace harness
