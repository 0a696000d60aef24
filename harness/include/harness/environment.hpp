// The suite's own environment, read through a function so that what depends on it (the runner's
// settings, the variables a transcript shows) can be tested with any environment at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harness {

// The value of a variable, nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment, UTF-8 on every platform.  Only read, never changed, so that any
// number of threads may call it.
std::optional<std::string> process_environment(std::string_view name);

}  // namespace harness
