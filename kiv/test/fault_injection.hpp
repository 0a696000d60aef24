// Runs the built kiv with one system call made to fail, or to kill it, at an exact point: under
// strace, whose -P names the one entry (as kiv passes it to the call, a bare name relative to a
// directory descriptor) and whose inject= says what happens to the nth such call.  Tests that need
// it skip where strace cannot trace (not installed, ptrace refused).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/test/test_support.hpp"
#include "system_facilities.hpp"

namespace kiv::fault {

// The calls by which this build's kiv moves an entry without replacing one and makes a file's
// data durable: Linux's own where the build has them, else their fallbacks (kiv/posix/files.cpp).
#if HOOK_CHAIN_HAVE_RENAMEAT2
inline constexpr const char* kMoveCall = "renameat2";
#else
inline constexpr const char* kMoveCall = "linkat";
#endif
#if HOOK_CHAIN_HAVE_FDATASYNC
inline constexpr const char* kSyncCall = "fdatasync";
#else
inline constexpr const char* kSyncCall = "fsync";
#endif

// Whether kiv is a sanitizer build, whose runtime makes write calls of its own (AddressSanitizer
// probes memory through a pipe): an injection that counts writes holds only in a plain build.
#ifdef HOOK_CHAIN_SANITIZER_BUILD
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

struct Injection {
  std::string syscall;  // "openat", "renameat2", "fdatasync"
  std::string path;     // the name the call is given; empty: every call of that kind
  std::string action;   // "error=EACCES", "signal=KILL"
  int when = 1;         // the nth call that matches, counted from 1
};

// Whether strace can trace a child here; the reason why not otherwise.
std::optional<std::string> unavailable();

// The run, as test::run_kiv gives it; a run killed by the injection ends with code -1.
test::Outcome run_kiv(const Injection& injection, const std::vector<std::string>& args,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset = {});

}  // namespace kiv::fault
