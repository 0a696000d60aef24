// File-system steps for fixtures and checks, each returning the system's error instead of
// throwing, so that the caller decides how a failure is reported.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness/result.hpp"

namespace harness {

// True when an entry of any kind is found at `p`, a symbolic link being followed.  An entry whose
// metadata cannot be read (a dangling link, a permission error) counts as absent; an error other
// than "not found" is logged to the current test's output (stderr outside a test) first:
// "existence check of '/h/p/.idle-ready' met: Permission denied; counted as absent".
bool path_exists(const std::filesystem::path& p);

// Creates `p` and every missing parent; existing directories are not an error.
Status create_dirs(const std::filesystem::path& p);

// Writes `bytes` as the whole content of `p`, creating or truncating it.
Status write_file(const std::filesystem::path& p, std::string_view bytes);

// Reads the whole content of `p`, which must be a regular file (a link to one is followed) of at
// most kKeptStreamBytes, the bound on what the suite keeps of a tool's stream.  What a tool left
// at a path may be anything: a named pipe or a device is refused at once, never waited on or
// read without end ("Is a named pipe, not a regular file"), a larger file with its size
// ("File too large (N bytes; at most M are read)"), a directory with "Is a directory".
Result<std::string> read_file(const std::filesystem::path& p);

// read_file, for a content that must be valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& p);

// The names of the entries of directory `p` that could be read without error, in listing order.
Result<std::vector<std::string>> list_directory(const std::filesystem::path& p);

// Whether `path`, which lies below `root`, still leads there: refused when a symbolic link on
// the way (the last entry included) resolves, link after link as the system would follow them,
// to a place outside `root`, a link to nothing there among them, since opening it with create
// rights makes a file outside: "'/h/.zel/kivery/a' is a symbolic link to '/elsewhere', outside
// '/h'".  A link that stays below `root` is followed.  A way that cannot be resolved (a loop of
// links, a directory that cannot be searched) counts as staying: nothing can be opened through
// it either.
Status stays_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// A path as UTF-8 text, whatever the platform's native encoding.
std::string path_to_utf8(const std::filesystem::path& p);

// The path as UTF-8 in single quotes, as the suite's messages name a path: "'/tmp/.tmpAbC123'",
// shown as shown_name shows it (a control character or a byte that is no UTF-8 escaped).
std::string quoted(const std::filesystem::path& p);

}  // namespace harness
