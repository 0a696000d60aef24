// Cores from the affinity mask and sysfs topology; the file system from statfs; the tmpfs mount.
// As root the benchmark first moves into a mount namespace of its own with private propagation,
// so its tmpfs is seen by it and its children only and goes away with it, even on a crash.
#include "bench/machine.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

namespace bench {

namespace fs = std::filesystem;

namespace {

// statfs magic numbers of the file systems a benchmark is likely to meet.
struct KnownFs {
  unsigned long magic;
  const char* name;
};
constexpr KnownFs kKnownFs[] = {
    {0x01021994, "tmpfs"},   {0xEF53, "ext4"}, {0x9123683E, "btrfs"}, {0x58465342, "xfs"},
    {0x794C7630, "overlay"}, {0x6969, "nfs"},  {0x65735546, "fuse"},  {0x858458f6, "ramfs"},
};

harness::TempDir temp_dir_in(const std::optional<fs::path>& parent) {
  auto dir = parent ? harness::TempDir::create_in(*parent) : harness::TempDir::create();
  if (!dir.ok()) throw std::runtime_error("temporary directory: " + dir.error().description);
  return std::move(dir).value();
}

// A mount namespace of this process's own in which nothing propagates back to the system.
bool private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

Cores count_cores() {
  Cores cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cores.logical = cores.physical = online > 0 ? static_cast<unsigned>(online) : 1;
    return cores;
  }
  std::set<std::pair<std::string, std::string>> physical;
  bool topology_known = true;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const fs::path topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology";
    std::string package, core;
    std::ifstream(topology / "physical_package_id") >> package;
    std::ifstream(topology / "core_id") >> core;
    if (package.empty() || core.empty()) topology_known = false;
    physical.emplace(package, core);
  }
  cores.logical = static_cast<unsigned>(CPU_COUNT(&set));
  cores.physical = topology_known ? static_cast<unsigned>(physical.size()) : cores.logical;
  if (cores.logical == 0) cores.logical = cores.physical = 1;
  return cores;
}

std::string file_system_of(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0)
    return std::string("unknown (") + std::strerror(errno) + ")";
  const auto magic = static_cast<unsigned long>(info.f_type);
  for (const KnownFs& known : kKnownFs) {
    if (known.magic == magic) return known.name;
  }
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", magic);
  return text;
}

Scratch Scratch::create() {
  std::string how;
  if (::geteuid() == 0) {
    harness::TempDir owner = temp_dir_in(std::nullopt);
    const fs::path mount_point = owner.path() / "tmpfs";
    fs::create_directory(mount_point);
    if (!private_mount_namespace()) {
      how = std::string("no private mount namespace (") + std::strerror(errno) + "); ";
    }
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2g,mode=0700") ==
        0) {
      return Scratch(std::move(owner), mount_point, true, how + "mounted by the benchmark");
    }
    how += std::string("mounting a tmpfs failed: ") + std::strerror(errno) + "; ";
  } else {
    how = "not root, so no tmpfs of its own; ";
  }
  if (file_system_of("/dev/shm") == "tmpfs") {
    harness::TempDir owner = temp_dir_in(fs::path("/dev/shm"));
    fs::path dir = owner.path();
    return Scratch(std::move(owner), dir, false, how + "/dev/shm");
  }
  harness::TempDir owner = temp_dir_in(std::nullopt);
  fs::path dir = owner.path();
  return Scratch(std::move(owner), dir, false,
                 how + "/dev/shm is no tmpfs; the temporary directory");
}

Scratch::Scratch(harness::TempDir owner, fs::path dir, bool mounted, std::string how)
    : owner_(std::move(owner)),
      dir_(std::move(dir)),
      mounted_(mounted),
      file_system_(file_system_of(dir_)),
      how_(std::move(how)) {}

Scratch::Scratch(Scratch&& other) noexcept
    : owner_(std::move(other.owner_)),
      dir_(std::move(other.dir_)),
      mounted_(std::exchange(other.mounted_, false)),
      file_system_(std::move(other.file_system_)),
      how_(std::move(other.how_)) {}

Scratch::~Scratch() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace bench
