// Facts about the machine that decide how a figure is read (cores), and the scratch space the
// suite's repeated runs use: a tmpfs of the benchmark's own where it may mount one, else /dev/shm
// when that is a tmpfs, else the usual temporary directory, always with the file system named.
// Linux only, like the benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "harness/tempdir.hpp"

namespace bench {

// Processors this process may run on, and the distinct physical cores among them.
struct Cores {
  unsigned logical = 1;
  unsigned physical = 1;
};
Cores count_cores();

// The type of the file system holding `path` ("tmpfs", "ext4", ...).
std::string file_system_of(const std::filesystem::path& path);

// A directory for TMPDIR, removed (and unmounted) when it goes away.
class Scratch {
 public:
  // Picks the best place as described above; `how` says what was tried when it is not a tmpfs.
  static Scratch create();

  Scratch(Scratch&&) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  const std::filesystem::path& path() const { return dir_; }
  const std::string& file_system() const { return file_system_; }
  const std::string& how() const { return how_; }

 private:
  Scratch(harness::TempDir owner, std::filesystem::path dir, bool mounted, std::string how);

  harness::TempDir owner_;
  std::filesystem::path dir_;
  bool mounted_;
  std::string file_system_;
  std::string how_;
};

}  // namespace bench
