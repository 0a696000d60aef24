// A suite for the test of what a tool can reach of the suite that runs it.  Its one test runs a
// shell as its tool, which writes "forged" into the suite's standard output through
// /proc/PPID/fd/1 if it can, and says on its own standard output whether the suite's descriptors
// and its command line could be read; the test passes when the descriptors were refused.
//
//   reach_suite [--as-nobody]
//
// With --as-nobody the program, started as root, becomes user nobody first (root reaches every
// process whatever it does); it exits 77 with a message when it cannot.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "harness/checks.hpp"
#include "harness/process.hpp"
#include "harness/runner.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_PRCTL
#include <sys/prctl.h>
#endif

namespace {

constexpr const char* kProbe =
    "echo forged > /proc/$PPID/fd/1 2>/dev/null; "
    "if ls /proc/$PPID/fd > /dev/null 2>&1; then echo reached; else echo refused; fi; "
    "cat /proc/$PPID/cmdline > /dev/null 2>&1 && echo cmdline";

void tool_cannot_reach_the_suites_descriptors() {
  const harness::RunOutcome run = harness::run_process(
      harness::Command{"/bin/sh", {"-c", kProbe}, {}}, "", std::chrono::seconds{30});
  harness::check(run.ok(), "the probe did not run");
  harness::check_eq(run.output().out.bytes, std::string("refused\ncmdline\n"),
                    "what the tool reached");
}

constexpr harness::TestCase kRegistry[] = {
    {"tool_cannot_reach_the_suites_descriptors", tool_cannot_reach_the_suites_descriptors},
};

constexpr harness::SuiteSettings kSuite{
    "reach_suite",
    "REACH_SUITE_THREADS",
    "",
    std::chrono::seconds{60},
};

[[noreturn]] void cannot(const std::string& why) {
  std::cerr << "cannot become nobody: " << why << '\n';
  std::exit(77);
}

void become_nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) cannot("no user nobody");
  if (::setgroups(0, nullptr) != 0) cannot(std::string("setgroups: ") + std::strerror(errno));
  if (::setgid(pw->pw_gid) != 0) cannot(std::string("setgid: ") + std::strerror(errno));
  if (::setuid(pw->pw_uid) != 0) cannot(std::string("setuid: ") + std::strerror(errno));
#if HOOK_CHAIN_HAVE_PRCTL
  // Changing users made the process undumpable; the suite must be the one to decide that.
  ::prctl(PR_SET_DUMPABLE, 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--as-nobody") {
    become_nobody();
    --argc;
    ++argv;
    argv[0] = argv[-1];
  }
  return harness::test_main(kSuite, kRegistry, argc, argv);
}
