// Entries a test lays down that not every system can make: one interface, each system's side in
// posix/special_files.cpp and win32/special_files.cpp.
#pragma once

#include <filesystem>

#include "harness/result.hpp"

namespace promises {

// Makes a named pipe (FIFO) at `path`; where the system has none in its file system, an error
// that says so.
harness::Status make_fifo(const std::filesystem::path& path);

}  // namespace promises
