// What every stand-in tool of the self-tests shares: the exit code of a fault that could not do
// what it claims, the error that leads to it, and the environment read as text.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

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

}  // namespace stand_in
