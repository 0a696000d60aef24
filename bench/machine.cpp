// Cores from the affinity mask and sysfs topology; the file system from statfs; the scratch
// directory.  unshare(CLONE_NEWNS) in a threaded process moves the calling thread alone, so the
// rest of the benchmark, and what it starts from other threads, keeps the system's mounts.
#include "machine.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "harness/tempdir.hpp"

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

namespace {

// A scratch directory; a tmpfs mounted on it comes off before the directory is removed.
struct Scratch {
  harness::TempDir owner;
  bool mounted = false;
  ScratchInfo info{};

  Scratch(harness::TempDir dir, bool on_tmpfs, std::string how)
      : owner(std::move(dir)),
        mounted(on_tmpfs),
        info{file_system_of(owner.path()), std::move(how)} {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (mounted) ::umount2(owner.path().c_str(), MNT_DETACH);
  }
};

// As root: a tmpfs mounted over a fresh temporary directory, in this thread's own namespace.
std::unique_ptr<Scratch> make_scratch() {
  std::string how;
  if (::geteuid() == 0) {
    if (private_mount_namespace()) {
      harness::TempDir dir = temp_dir_in(std::nullopt);
      if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=2g,mode=0700") == 0) {
        return std::make_unique<Scratch>(std::move(dir), true, "mounted by the benchmark");
      }
      how = std::string("mounting a tmpfs failed: ") + std::strerror(errno) + "; ";
    } else {
      how = std::string("no mount namespace of its own: ") + std::strerror(errno) + "; ";
    }
  } else {
    how = "not root, so no tmpfs of its own; ";
  }
  const bool shm = file_system_of("/dev/shm") == "tmpfs";
  how += shm ? "/dev/shm" : "/dev/shm is no tmpfs, so the temporary directory";
  return std::make_unique<Scratch>(
      temp_dir_in(shm ? std::optional<fs::path>("/dev/shm") : std::nullopt), false, how);
}

}  // namespace

ScratchInfo with_scratch(const std::function<void(const fs::path&)>& work) {
  ScratchInfo info;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      const std::unique_ptr<Scratch> scratch = make_scratch();
      info = scratch->info;
      work(scratch->owner.path());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return info;
}

}  // namespace bench
