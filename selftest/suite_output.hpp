// Shared by the tests that run a build of the suite as a child process and read its report: the
// run itself, the failure section of one test, and the tool slot that some of them fill.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace suite_output {

struct SuiteRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string error;  // why the suite could not be run at all; empty when it ran
};

// Runs `program` (a suite, or a program that starts one) with `args` and `env` on top of this
// process's environment, with a generous bound that only catches a hang.  Both outputs come back
// with plain line feeds, also from a Windows console program.
SuiteRun run(const std::filesystem::path& program, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env,
             std::chrono::seconds bound = std::chrono::minutes{10});

// The tests that the build of the suite at `suite` registers, in registry order, as its --list
// prints them: the suite's registry is the one place their names are written.  Throws when the
// suite cannot list them, so that no check over every test passes by having none to check.
std::vector<std::string> listed_tests(const std::filesystem::path& suite);

// `dir` as the system's temp dir of a suite run and every tool it starts: TMPDIR on POSIX, TMP
// (then TEMP) on Windows, where Wine's TEMP ignores TMPDIR; all three are set.
std::vector<std::pair<std::string, std::string>> temp_dir_env(const std::filesystem::path& dir);

// "ok" or "FAILED" from the line "test NAME ... RESULT"; empty when there is no such line.
std::string result_of(const std::string& output, std::string_view test);

// The failures-section text of `test`: what it printed and its report, up to the next section or
// the closing list; nullopt when the output has no section for it.
std::optional<std::string> section_of(const std::string& output, std::string_view test);

// Whether `section` ends with `report` as its last whole lines: the report comes last, after
// whatever the test printed.
bool ends_with_report(const std::string& section, const std::string& report);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// How often `needle` stands in `text`, counting overlapping places too.
std::size_t occurrences(std::string_view text, std::string_view needle);

// The report of an equality check: its message, if any, then both values.
std::string equality(std::string_view actual, std::string_view expected,
                     std::string_view message = {});

// The tool slot (kToolSlot, the path hook_chain_slot is built to run; tool_slot.cpp): while alive,
// the slot's directory exists and is empty for the test to lay down what it needs; destroying it
// removes the slot's whole tree.  The tests that use it hold the ctest resource lock "tool_slot".
class ToolSlot {
 public:
  ToolSlot();
  ~ToolSlot();
  ToolSlot(const ToolSlot&) = delete;
  ToolSlot& operator=(const ToolSlot&) = delete;
  const std::filesystem::path& path() const { return path_; }  // the tool's path
  std::filesystem::path root() const;  // the topmost directory the slot creates

 private:
  std::filesystem::path path_;
};

}  // namespace suite_output
