// Removing a directory tree that a tool under test may have made hard to remove: deep, full of
// directories without permissions, under a low descriptor limit.  POSIX: posix/remove_tree.cpp;
// Windows: win32/remove_tree.cpp.
#pragma once

#include <filesystem>

#include "harness/result.hpp"

namespace harness {

// Removes `path` and everything below it; a path that does not exist is removed already.  Never
// follows a symbolic link: a link is removed, not what it points to.  Holds only a few
// descriptors at a time whatever the depth, and where a directory refuses (no read, write or
// search permission for its owner) gives the owner those permissions back and tries once more.
// Removes all it can; the error, if any, is the first one met, with the entry it concerns
// ("/tmp/.tmpAbc123/locked/file: Permission denied").
Status remove_tree(const std::filesystem::path& path);

}  // namespace harness
