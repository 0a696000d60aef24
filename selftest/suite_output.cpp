// Running a suite build and reading its report, for the tests that judge the suite itself.
#include "suite_output.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "harness/fs.hpp"
#include "harness/process.hpp"

namespace suite_output {
namespace fs = std::filesystem;

namespace {

// The text as the suite wrote it: a Windows console program's C runtime ends every line it
// writes with CR LF.
std::string as_written(std::string text) {
#ifdef _WIN32
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so a lone CR survives and "a\r\r\n" becomes
    // "a\r\n".
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  text = std::move(out);
#endif
  return text;
}

}  // namespace

// A nonzero exit code is not an error here: `error` is set only when the process runner itself
// fails or the bound passes, and then `exit_code` stays -1 and both outputs stay empty.
SuiteRun run(const fs::path& program, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env, std::chrono::seconds bound) {
  const harness::Command command{program, std::move(args), std::move(env)};
  auto outcome = harness::run_process(command, "", bound);
  SuiteRun run;
  if (!outcome.ok()) {
    run.error = outcome.error().stage == harness::RunStage::TimedOut
                    ? "did not finish within " + std::to_string(bound.count()) + " s"
                    : outcome.error().description;
    return run;
  }
  run.exit_code = outcome.output().exit_code;
  run.out = as_written(std::move(outcome.output().out.bytes));
  run.err = as_written(std::move(outcome.output().err.bytes));
  return run;
}

std::vector<std::string> listed_tests(const fs::path& suite) {
  const SuiteRun listed = run(suite, {"--list"}, {});
  // When the run itself failed, `error` holds the reason; when the suite exited nonzero, its
  // stderr does, so the message joins both.
  if (!listed.error.empty() || listed.exit_code != 0) {
    throw std::runtime_error(harness::path_to_utf8(suite) + " --list failed: " + listed.error +
                             listed.err);
  }
  std::vector<std::string> tests = lines_of(listed.out);
  if (tests.empty()) throw std::runtime_error(harness::path_to_utf8(suite) + " lists no test");
  return tests;
}

std::vector<std::pair<std::string, std::string>> temp_dir_env(const fs::path& dir) {
  const std::string temp = harness::path_to_utf8(dir);
  return {{"TMPDIR", temp}, {"TMP", temp}, {"TEMP", temp}};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "",
  // "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Stepping by one, not by the needle's length, is what finds overlaps: "aa" stands twice in
  // "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::string result_of(const std::string& output, std::string_view test) {
  // The " ... " after the name keeps a test from matching another whose name merely starts with
  // it. With repeated runs, the first matching line wins.
  const std::string prefix = "test " + std::string(test) + " ... ";
  for (const std::string& line : lines_of(output)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

std::optional<std::string> section_of(const std::string& output, std::string_view test) {
  // The leading line feed ties the header to the start of a line.
  const std::string header = "\n---- " + std::string(test) + " ----\n";
  const auto start = output.find(header);
  if (start == std::string::npos) return std::nullopt;
  const auto body = start + header.size();
  // npos is the largest value, so the minimum is whichever marker comes first, or npos when
  // neither follows. The marker's own leading line feed is left out: "x\n\n---- b ----\n" yields
  // "x\n", the form ends_with_report expects.
  const auto end = std::min(output.find("\n---- ", body), output.find("\nfailures:\n", body));
  return output.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

bool ends_with_report(const std::string& section, const std::string& report) {
  // The line feed before the report rejects a match within a line: for report "b", "a\nb\n" passes
  // and "ab\n" does not.
  return section == report + "\n" || section.ends_with("\n" + report + "\n");
}

// No line feed ends the result, since ends_with_report adds it.
std::string equality(std::string_view actual, std::string_view expected, std::string_view message) {
  std::string report = message.empty() ? "" : std::string(message) + "\n";
  return report + "  actual: " + std::string(actual) + "\nexpected: " + std::string(expected);
}

}  // namespace suite_output
