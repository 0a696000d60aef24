// Runs a program as a child process for the tests: given stdin, captured stdout and stderr, a
// chosen environment and a time limit.  Safe to call from many threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct EnvSetting {
  std::string name;
  std::optional<std::string> value;  // std::nullopt removes the variable
};

struct RunResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

// False where this helper has no implementation (Windows); callers skip their test.
bool can_spawn();

// Starts `program` with `args`, the parent's environment changed by `env`, and `input` as its whole
// standard input; kills it once `limit` has passed.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::vector<EnvSetting>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kiv::testing
