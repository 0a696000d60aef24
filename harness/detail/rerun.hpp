// The sandboxes a rerun can use, for --keep-sandboxes: before each tool run of a test that keeps
// its failed sandboxes, every sandbox of the test that the run names (in its environment or its
// arguments) is copied beside itself as "<sandbox>-before", replacing the copy of the run before.
// When the test fails, the copy stays beside the sandbox with the command that reruns the failing
// tool run in it; otherwise it goes with its sandbox.  A test that does not keep its sandboxes
// copies nothing and registers nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness/detail/live.hpp"
#include "harness/process.hpp"

namespace harness::detail {

class Reruns {
 public:
  Reruns() = default;
  Reruns(const Reruns&) = delete;
  Reruns& operator=(const Reruns&) = delete;
  ~Reruns();  // removes every copy not kept

  void sandbox_made(const std::filesystem::path& sandbox);
  // Before `command` runs with `input`: copies the sandboxes it names.  A copy that fails is
  // said in the returned line (empty when none failed), and that sandbox has no copy.
  std::string before_run(const Command& command, std::string_view input);
  // The sandbox stays: its copy stays too; the lines that name it and the rerun command.
  std::vector<std::string> sandbox_kept(const std::filesystem::path& sandbox);
  // The sandbox goes: its copy goes too.
  void sandbox_removed(const std::filesystem::path& sandbox);

 private:
  struct Copy {
    std::filesystem::path sandbox;
    std::filesystem::path copy;  // empty until a run named the sandbox
    live::Sandbox live;          // the copy, for an interrupt to remove
    Command command;             // the last run that named the sandbox
    std::string input;
  };
  std::vector<Copy> copies_;
};

// `command` with every mention of `from` in its environment and arguments made `to`.
Command moved_to(Command command, const std::string& from, const std::string& to);

}  // namespace harness::detail
