// What every stand-in tool of the self-tests shares: the exit code of a fault that could not do
// what it claims, the error that leads to it, the environment read as text, and standard streams
// that pass bytes unchanged.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace stand_in {

// Loud, and unlike anything the reference tool returns: a mistyped or impossible fault never
// passes for a tool's own answer.
inline constexpr int kFaultBroken = 125;

struct FaultError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The variable's value, or "" where it is unset.
inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The tool's bytes pass through unchanged: on Windows no CRLF translation, no end at a Ctrl-Z.
inline void binary_streams() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace stand_in
