// Copying a directory tree a tool under test has left, for a rerun in the state it was in: never
// following a link, never opening a named pipe, a device or a socket, at any depth.
// POSIX: posix/copy_tree.cpp; Windows: win32/copy_tree.cpp.
#pragma once

#include <filesystem>

#include "harness/result.hpp"

namespace harness {

// Copies directory `from` with everything below it to `to`, which must not exist yet.  Regular
// files are copied with their bytes and permission bits, directories with their permission bits
// (set once they are filled), symbolic links as links with the same target, named pipes made
// anew (never opened); sockets and devices are left out.  Holds only a few descriptors at a time
// and costs time linear in the size of the tree whatever its depth.  Copies all it can; the error,
// if any, is the first one met, with the entry it concerns.
Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace harness
