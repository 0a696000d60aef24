// The tool slot: the one path hook_chain_slot runs, filled by each test that uses it.  Kept out of
// suite_output.cpp so that tests which only read a suite's report need no slot.
#include <system_error>

#include "build_paths.hpp"
#include "suite_output.hpp"

namespace suite_output {
namespace fs = std::filesystem;

ToolSlot::ToolSlot() : path_(kToolSlot) {
  fs::remove_all(root());
  fs::create_directories(path_.parent_path());
}

ToolSlot::~ToolSlot() {
  std::error_code ignored;
  fs::remove_all(root(), ignored);
}

fs::path ToolSlot::root() const {
  return path_.parent_path().parent_path();
}

}  // namespace suite_output
