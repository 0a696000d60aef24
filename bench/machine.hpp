// Facts about the machine that decide how a figure is read (cores), and the scratch space the
// suite's repeated runs use for TMPDIR: a tmpfs of the benchmark's own where it may mount one,
// else /dev/shm when that is a tmpfs, else the usual temporary directory, always with the file
// system named.  Linux only, like the benchmarks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace bench {

// Processors this process may run on, and the distinct physical cores among them.
struct Cores {
  unsigned logical = 1;
  unsigned physical = 1;
};
Cores count_cores();

// The type of the file system holding `path` ("tmpfs", "ext4", ...).
std::string file_system_of(const std::filesystem::path& path);

struct ScratchInfo {
  std::string file_system;  // what the directory handed to the work was on
  std::string how;          // where it came from, and what was tried first
};

// Runs `work` on a thread of its own with a fresh scratch directory, removed afterwards.  As root
// that thread first moves into a mount namespace of its own, with private propagation, and mounts
// a tmpfs there: the programs it starts see the tmpfs, nothing else does, and it goes away with
// them, even if the benchmark is killed.  Exceptions from `work` or from making the directory are
// passed on.
ScratchInfo with_scratch(const std::function<void(const std::filesystem::path&)>& work);

}  // namespace bench
