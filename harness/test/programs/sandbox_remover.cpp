// A program tempdir_test.cpp runs to remove sandboxes in conditions a test process cannot set up
// for itself: as an unprivileged user (root removes anything) and under a low descriptor limit.
//
//   sandbox_remover [--as-nobody] [--fd-limit N] [--interrupted] MODE PARENT
//
// creates a TempDir in PARENT, fills it as MODE says, destroys it, and prints the sandbox's path.
// With --interrupted the sandbox goes as an interrupted suite removes it instead, and the program
// ends at once after that, as such a suite does.
//   locked-tree    a tree deeper than the descriptor limit whose directories and files have lost
//                  their owner's permissions (mode 000, read-only, no search)
//   foreign-entry  (needs --as-nobody) as root, a directory and a file in the sandbox that stay
//                  root's, which the unprivileged owner of the sandbox cannot remove, and a file
//                  "own" that it can
// With --as-nobody the program, started as root, becomes user nobody after creating the sandbox
// (and giving it to nobody); it exits 77 with a message when it cannot.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "harness/detail/interrupted.hpp"
#include "harness/detail/live.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_PRCTL
#include <sys/prctl.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kCannotDrop = 77;

[[noreturn]] void cannot(const std::string& what) {
  std::cerr << "cannot drop privileges: " << what << '\n';
  std::exit(kCannotDrop);
}

struct Nobody {
  uid_t uid;
  gid_t gid;
};

Nobody find_nobody() {
  if (::geteuid() != 0) cannot("not running as root");
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) cannot("no user nobody");
  return Nobody{pw->pw_uid, pw->pw_gid};
}

void become(const Nobody& who) {
  if (::setgroups(0, nullptr) != 0) cannot(std::string("setgroups: ") + std::strerror(errno));
  // As root, setgid and setuid change the real, effective and saved ids alike (and, unlike
  // setresuid, every POSIX system has them).
  if (::setgid(who.gid) != 0) cannot(std::string("setgid: ") + std::strerror(errno));
  if (::setuid(who.uid) != 0) cannot(std::string("setuid: ") + std::strerror(errno));
  if (::setuid(0) == 0) cannot("could become root again");
#if HOOK_CHAIN_HAVE_PRCTL
  // Changing users makes a process undumpable, which a leak checker's tracing would trip over.
  ::prctl(PR_SET_DUMPABLE, 1);
#endif
}

bool check(harness::Status s, const char* what) {
  if (!s.ok()) std::cerr << what << ": " << s.error().description << '\n';
  return s.ok();
}

// Depth 40, each level holding a file, the innermost levels emptied of every permission.
bool fill_locked_tree(const fs::path& home) {
  fs::path dir = home;
  for (int depth = 0; depth < 40; ++depth) {
    dir /= "d" + std::to_string(depth);
    if (!check(harness::create_dirs(dir), "create") ||
        !check(harness::write_file(dir / "file", "x"), "write")) {
      return false;
    }
  }
  if (!check(harness::write_file(home / "read-only", "x"), "write")) return false;
  ::chmod((home / "read-only").c_str(), 0);
  // From the inside out, so that every chmod can still reach its directory.
  const mode_t modes[] = {0, 0500, 0300, 0600};
  int i = 0;
  for (fs::path p = dir; p != home; p = p.parent_path()) ::chmod(p.c_str(), modes[i++ % 4]);
  ::chmod(home.c_str(), 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool as_nobody = false;
  bool interrupted = false;
  long fd_limit = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    if (option == "--as-nobody") {
      as_nobody = true;
    } else if (option == "--interrupted") {
      interrupted = true;
    } else if (option == "--fd-limit" && i + 1 < argc) {
      fd_limit = std::atol(argv[++i]);
    }
  }
  if (argc - i != 2) {
    std::cerr << "usage: sandbox_remover [--as-nobody] [--fd-limit N] [--interrupted] MODE "
                 "PARENT\n";
    return 2;
  }
  const std::string mode = argv[i];
  const fs::path parent = argv[i + 1];
  const Nobody nobody = as_nobody ? find_nobody() : Nobody{::getuid(), ::getgid()};

  auto made = harness::TempDir::create_in(parent);
  if (!made.ok()) {
    std::cerr << "create: " << made.error().description << '\n';
    return 1;
  }
  fs::path path;
  {
    harness::TempDir home = std::move(made).value();
    path = home.path();
    if (as_nobody && ::chown(path.c_str(), nobody.uid, nobody.gid) != 0) {
      cannot(std::string("chown: ") + std::strerror(errno));
    }
    if (mode == "foreign-entry") {
      if (!as_nobody) {
        std::cerr << "foreign-entry needs --as-nobody\n";
        return 2;
      }
      if (!check(harness::create_dirs(path / "foreign"), "create") ||
          !check(harness::write_file(path / "foreign" / "file", "x"), "write")) {
        return 1;
      }
      if (!check(harness::write_file(path / "own", "x"), "write")) return 1;
    }
    if (as_nobody) become(nobody);
    if (fd_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(fd_limit), static_cast<rlim_t>(fd_limit)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "setrlimit: " << std::strerror(errno) << '\n';
        return 1;
      }
    }
    if (mode == "locked-tree" && !fill_locked_tree(path)) return 1;
    std::cout << path.native() << std::endl;
    if (interrupted) {
      harness::remove_sandboxes_and_report(harness::live::snapshot(), "SIGINT");
      std::_Exit(0);
    }
  }
  return 0;
}
