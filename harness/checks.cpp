// Report texts of failed checks.
#include "harness/checks.hpp"

namespace harness {

void fail(std::string report) {
  throw TestFailure{std::move(report)};
}

std::string fill_placeholder(std::string_view message, std::string_view value) {
  std::string out(message);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string equality_report(std::string_view message, const std::string& actual,
                            const std::string& expected) {
  std::string report;
  if (!message.empty()) {
    report += message;
    report += '\n';
  }
  report += "  actual: " + actual + "\nexpected: " + expected;
  return report;
}

void fail_setup(const Error& error, std::string_view context) {
  if (context.empty()) fail(error.description);
  fail(std::string(context) + ": " + error.description);
}

}  // namespace harness
