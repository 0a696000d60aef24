// strace as the injector: it is the one tool that can fail a single call of a static executable
// without a build of kiv of its own.  Its account of the calls goes to /dev/null, so stdout and
// stderr are kiv's alone.
#include "kiv/test/fault_injection.hpp"

#include <cstdlib>
#include <filesystem>

#include "build_paths.hpp"
#include "harness/process.hpp"

namespace kiv::fault {

namespace {

// strace from PATH, which the harness does not search.
std::filesystem::path strace() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(dirs.substr(0, colon))) / "strace";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return "/usr/bin/strace";
}

test::Outcome outcome_of(harness::RunOutcome outcome) {
  if (outcome.ok()) {
    harness::ProcessOutput& output = outcome.output();
    return {output.exit_code, std::move(output.out.bytes), std::move(output.err.bytes)};
  }
  const harness::RunError& error = outcome.error();
  test::Outcome result{-1, error.partial.out.bytes, error.partial.err.bytes};
  result.timed_out = error.stage == harness::RunStage::TimedOut;
  result.err += "[run failed: " + error.description + "]";
  return result;
}

}  // namespace

std::optional<std::string> unavailable() {
#ifdef _WIN32
  return "strace is a Linux tool";
#else
  const harness::Command probe{strace(), {"-f", "-qq", "-o", "/dev/null", "/bin/true"}, {}, {}};
  harness::RunOutcome outcome = harness::run_process(probe, "", std::chrono::seconds(30));
  if (outcome.ok() && outcome.output().exit_code == 0) return std::nullopt;
  return "strace cannot trace here (not installed, or ptrace is refused)";
#endif
}

test::Outcome run_kiv(const Injection& injection, const std::vector<std::string>& args,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset) {
  std::vector<std::string> line = {"-f", "-qq", "-o", "/dev/null"};
  if (!injection.path.empty()) line.insert(line.end(), {"-P", injection.path});
  line.insert(line.end(), {"-e", "trace=" + injection.syscall, "-e",
                           "inject=" + injection.syscall + ":" + injection.action +
                               ":when=" + std::to_string(injection.when),
                           kReferenceKiv});
  line.insert(line.end(), args.begin(), args.end());
  // LeakSanitizer cannot work in a traced process and fails the run at its exit; a sanitizer
  // build's kiv is therefore traced without it (the other kiv tests keep it on).
  std::vector<std::pair<std::string, std::string>> traced_env = env;
  traced_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  const harness::Command command{strace(), line, traced_env, unset};
  return outcome_of(harness::run_process(command, input, std::chrono::seconds(60)));
}

}  // namespace kiv::fault
