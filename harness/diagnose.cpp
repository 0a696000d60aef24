// Descriptions of what is at a path, built from std::filesystem look-ups and, on POSIX, access()
// for what this user may do (the permission bits alone cannot say that for a file one does not
// own).  Every look-up is read-only.
#include "harness/diagnose.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include "harness/facts.hpp"
#include "harness/fs.hpp"
#include "harness/text.hpp"

namespace harness {
namespace fs = std::filesystem;

namespace {

std::string kind_name(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return "a regular file";
    case fs::file_type::directory:
      return "a directory";
    case fs::file_type::symlink:
      return "a symbolic link";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "an entry of unknown kind";
  }
}

std::string link_target(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string("an unreadable target") : quoted(target);
}

// Why `p` cannot be used when some entry on its way is missing or is no directory: walks the
// path from its root and describes the first entry that stops it.  nullopt when the whole path
// resolves (following links) to an entry of some kind.
std::optional<std::string> describe_unreachable(const fs::path& p) {
  std::error_code ec;
  fs::path full = fs::absolute(p, ec);
  if (ec) full = p;
  fs::path prefix;
  for (auto it = full.begin(); it != full.end(); ++it) {
    prefix /= *it;
    if (prefix == full.root_path() || prefix == full.root_name()) continue;
    const bool last = std::next(it) == full.end();
    const fs::file_status own = fs::symlink_status(prefix, ec);
    if (own.type() == fs::file_type::not_found) {
      // Its parent was found, so the path itself is the first thing missing.
      if (last) return std::string("does not exist");
      return "does not exist: nothing at " + quoted(prefix) + ", the first missing directory on " +
             "its path";
    }
    if (ec) return "cannot be examined: " + ec.message() + " at " + quoted(prefix);
    const fs::file_status followed = fs::status(prefix, ec);
    if (followed.type() == fs::file_type::not_found) {
      const std::string what = "a dangling symbolic link to " + link_target(prefix);
      if (last) return "is " + what;
      return "cannot be reached: " + quoted(prefix) + " is " + what;
    }
    if (ec) return "cannot be examined: " + ec.message() + " at " + quoted(prefix);
    if (!last && followed.type() != fs::file_type::directory) {
      return "cannot be reached: " + quoted(prefix) + " is " + kind_name(followed.type()) +
             ", not a directory";
    }
  }
  return std::nullopt;
}

// The error this user gets for `mode` (X_OK, W_OK) at `p`, if any.  Always none on Windows,
// where the permission bits describe nothing of the kind.
std::optional<std::string> access_error([[maybe_unused]] const fs::path& p,
                                        [[maybe_unused]] int mode) {
#ifdef _WIN32
  return std::nullopt;
#else
  if (::access(p.c_str(), mode) == 0) return std::nullopt;
  return std::generic_category().message(errno);
#endif
}

#ifdef _WIN32
constexpr int kExecute = 0;
constexpr int kWrite = 0;
#else
constexpr int kExecute = X_OK;
constexpr int kWrite = W_OK | X_OK;
#endif

constexpr const char* kRunnable = "is an executable file";

std::string mode_text(fs::perms perms) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms & fs::perms::mask));
  return text;
}

// The interpreter named on a script's first line, as the system takes it: from the first
// character after "#!" that is no blank up to the next blank or line feed, so a carriage return
// of a CRLF line end stays part of it ("#!/bin/sh\r\n" gives "/bin/sh\r").  nullopt when the
// file does not start with "#!"; `head` gets the file's first bytes.
std::optional<std::string> script_interpreter(const fs::path& file, std::string& head) {
  std::ifstream in(file, std::ios::binary);
  char bytes[256] = {};
  in.read(bytes, sizeof bytes);
  head.assign(bytes, static_cast<std::size_t>(in.gcount()));
  if (head.rfind("#!", 0) != 0) return std::nullopt;
  const std::size_t start = head.find_first_not_of(" \t", 2);
  if (start == std::string::npos || head[start] == '\n') return std::string();
  const std::size_t end = head.find_first_of(" \t\n", start);
  return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Whether a file starting with `head` is in an executable format of some system: ELF, Mach-O
// (either byte order, or universal), or a Windows program ("MZ").
bool is_binary(std::string_view head) {
  constexpr std::string_view kMagic[] = {
      "\x7F"
      "ELF",
      "\xFE\xED\xFA\xCE",
      "\xFE\xED\xFA\xCF",
      "\xCE\xFA\xED\xFE",
      "\xCF\xFA\xED\xFE",
      "\xCA\xFE\xBA\xBE",
      "MZ"};
  for (const std::string_view magic : kMagic) {
    if (head.starts_with(magic)) return true;
  }
  return false;
}

// `depth` bounds a chain of scripts, each the interpreter of the one before (one may name itself).
std::string describe_program(const fs::path& program, int depth) {
  if (program.empty()) return "is empty";
  if (auto unreachable = describe_unreachable(program)) return *unreachable;
  std::error_code ec;
  const fs::file_status status = fs::status(program, ec);
  if (status.type() != fs::file_type::regular) return "is " + kind_name(status.type());
  const fs::perms any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & any_exec) == fs::perms::none) {
    return "is not executable (mode " + mode_text(status.permissions()) + ")";
  }
  if (auto denied = access_error(program, kExecute)) {
    return "is not executable by this user (mode " + mode_text(status.permissions()) +
           "): " + *denied;
  }
  if (fs::file_size(program, ec) == 0 && !ec) return "is an empty file";
  std::string head;
  const auto interpreter = script_interpreter(program, head);
  if (!interpreter)
    return is_binary(head) ? kRunnable : "is not a binary and does not start with '#!'";
  if (interpreter->empty()) return "is a script that names no interpreter";
  // The bytes come from the file: shown escaped, never raw.
  const std::string shown = "'" + shown_name(*interpreter) + "'";
  if (interpreter->ends_with('\r') && !fs::exists(fs::path(*interpreter), ec)) {
    return "is a script with CRLF line ends: its first line ends with a carriage return, so its "
           "interpreter " +
           shown + " does not exist";
  }
  const std::string named = "is a script whose interpreter " + shown + " ";
  // The kernel gives up after a few scripts in a row, and a script may name itself.
  if (depth >= 4) return named + "is one script too many in a row";
  const std::string described = describe_program(fs::path(*interpreter), depth + 1);
  if (described == kRunnable) return "is a script for " + shown;
  return named + described;
}

#ifndef _WIN32
// The program `name` as env finds it on `path` (the entries between ':'; an empty one is the
// working directory), or where a name with a '/' says; nullopt when there is none.
std::optional<fs::path> on_path(const std::string& name, const std::string& path) {
  const auto found = [](const fs::path& p) {
    std::error_code ec;
    const auto type = fs::status(p, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none &&
           type != fs::file_type::directory;
  };
  if (name.find('/') != std::string::npos) {
    return found(name) ? std::optional<fs::path>(name) : std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (found(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// The first line of a file starting with `head`, as far as it was read.
std::string first_line(const std::string& head) {
  return head.substr(0, head.find('\n'));
}

// Why env, started as `interpreter` with `head` the script's first bytes, could not run the
// program it names; nullopt when it could, as far as can be seen.
std::optional<std::string> env_failure(const std::string& head, const std::string& interpreter,
                                       const std::optional<std::string>& path_variable) {
  const std::string line = first_line(head);
  const std::size_t at = line.find(interpreter) + interpreter.size();
  const std::size_t start = line.find_first_not_of(" \t", at);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = line.find_first_of(" \t", start);
  const std::string name = line.substr(start, end == std::string::npos ? end : end - start);
  if (name.starts_with('-')) return std::nullopt;  // env's own options: not looked into
  const std::string shown = "'" + outside_text(name) + "'";
  if (name.ends_with('\r')) {
    return "its line ends with a carriage return (CRLF line ends), so env looks for a program "
           "named " +
           shown + ", and finds none";
  }
  if (!path_variable) return "env looks for " + shown + " without a PATH, and finds none";
  const auto found = on_path(name, *path_variable);
  const std::string path = "'" + outside_text(*path_variable) + "'";
  if (!found) return "no " + shown + " is on the run's PATH (" + path + ")";
  if (auto denied = access_error(*found, kExecute)) {
    return "the " + shown + " on the run's PATH, " + outside_path(*found) +
           ", cannot be run: " + *denied;
  }
  return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> describe_env_start(const fs::path& program, int exit_code,
                                              const std::optional<std::string>& path_variable) {
#ifdef _WIN32
  (void)program;
  (void)exit_code;
  (void)path_variable;
  return std::nullopt;  // no system of its own starts a script by its first line
#else
  if (exit_code != 126 && exit_code != 127) return std::nullopt;
  std::error_code ec;
  if (fs::status(program, ec).type() != fs::file_type::regular) return std::nullopt;
  std::string head;
  const auto interpreter = script_interpreter(program, head);
  if (!interpreter || fs::path(*interpreter).filename() != "env") return std::nullopt;
  const auto why = env_failure(head, *interpreter, path_variable);
  if (!why) return std::nullopt;
  return outside_path(program) + " starts with '" + outside_text(first_line(head)) + "': " + *why +
         "; the exit code " + std::to_string(exit_code) + " may be env's, not the tool's";
#endif
}

std::string describe_program_path(const fs::path& program) {
  return describe_program(program, 0);
}

std::string describe_directory_path(const fs::path& dir) {
  if (dir.empty()) return "is empty";
  if (auto unreachable = describe_unreachable(dir)) return *unreachable;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (status.type() != fs::file_type::directory) {
    return "is " + kind_name(status.type()) + ", not a directory";
  }
  if (auto denied = access_error(dir, kWrite)) {
    return "is a directory that cannot be written to (" + *denied + ")";
  }
  const fs::space_info space = fs::space(dir, ec);
  if (!ec && space.available == 0) return "is a directory with 0 bytes free";
  return "is a writable directory";
}

std::string describe_temp_directory() {
#ifdef _WIN32
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if (const wchar_t* value = _wgetenv(name)) {
      const fs::path dir(value);
      return path_to_utf8(fs::path(name)) + " " + quoted(dir) + ", which " +
             describe_directory_path(dir);
    }
  }
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  const fs::path dir(std::wstring(buffer, n));
  return "the temporary directory " + quoted(dir) + ", which " + describe_directory_path(dir);
#else
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name)) {
      const fs::path dir(value);
      return std::string(name) + " " + quoted(dir) + ", which " + describe_directory_path(dir);
    }
  }
  return "the temporary directory '/tmp' (TMPDIR is not set), which " +
         describe_directory_path("/tmp");
#endif
}

}  // namespace harness
