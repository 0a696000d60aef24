// Report texts of failed checks, and values made safe and short for them.
#include "harness/checks.hpp"

#include "harness/text.hpp"

namespace harness {

void fail(std::string report) {
  throw TestFailure{std::move(report)};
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
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string equality_report(std::string_view message, const Shown& actual, const Shown& expected) {
  std::string report;
  if (!message.empty()) {
    report += message;
    report += '\n';
  }
  report += "  actual: " + actual.text() + "\nexpected: " + expected.text();
  return report;
}

void fail_setup(const Error& error, std::string_view context) {
  if (context.empty()) fail(error.description);
  fail(std::string(context) + ": " + error.description);
}

}  // namespace harness
