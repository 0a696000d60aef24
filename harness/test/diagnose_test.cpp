// What the diagnosis says about each kind of path a step can meet, laid out for real in a
// temporary directory.
#include "harness/diagnose.hpp"

#include <gtest/gtest.h>

#include "harness/fs.hpp"
#include "harness/tempdir.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

// Each test gets a directory of its own, removed with the fixture. at() makes a path in it, and
// q() the quoted form in which the messages name such a path.
class DiagnoseTest : public ::testing::Test {
 protected:
  TempDir dir_ = std::move(TempDir::create()).value();
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  std::string q(const std::string& name) const { return "'" + path_to_utf8(at(name)) + "'"; }

  // The permissions are set after writing, so the umask has no part in them and an expected "mode
  // 0600" is exact. A failed ASSERT leaves only this helper, and the calling test goes on.
  void file(const std::string& name, std::string_view content, fs::perms perms) {
    ASSERT_TRUE(write_file(at(name), content).ok());
    fs::permissions(at(name), perms);
  }
};

// Mode 0744; the owner's execute bit is what sets it apart from kPlain, 0600.
constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write;

#ifndef _WIN32
TEST_F(DiagnoseTest, ProgramPaths) {
  ASSERT_TRUE(create_dirs(at("dir")).ok());
  file("plain", "data", kPlain);
  file("empty", "", kExec);
  // The literal is split because E is a hexadecimal digit and would be read as part of \x7F.
  file("binary",
       "\x7F"
       "ELF",
       kExec);
  file("no_interpreter", "#!/usr/bin/nope -x\necho\n", kExec);
  file("bare_shebang", "#!  \n", kExec);
  file("sh_script", "#!/bin/sh\nexit 0\n", kExec);
  file("crlf_script", "#!/bin/sh\r\nexit 0\r\n", kExec);
  // The space after /bin/sh ends the interpreter's name, so the lookup succeeds, unlike for the
  // file above.
  file("crlf_with_argument", "#!/bin/sh -e\r\nexit 0\r\n", kExec);
  file("text", "exit 0\n", kExec);
  file("hostile_interpreter", "#!/x\x1B[2J\x1B]0;T\x07\n", kExec);
  file("mach_o", "\xCF\xFA\xED\xFE", kExec);
  file("dir_interpreter", "#!" + path_to_utf8(at("dir")) + "\n", kExec);
  file("self_interpreter", "#!" + path_to_utf8(at("self_interpreter")) + "\n", kExec);
  // A relative target is resolved from the link's own directory: "binary" is the file written
  // above, and "gone" is never created. The messages give the target as the link stores it.
  fs::create_symlink("gone", at("dangling"));
  fs::create_symlink("binary", at("good_link"));
  fs::create_symlink("gone", at("dangling_dir"));

  // The cases also fix which finding wins: "empty" has the execute bit yet is called empty, and
  // "plain" is reported for its mode, not its content. For a/b/kiv the topmost missing directory,
  // a, is named rather than b.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"dir", "is a directory"},
      {"plain", "is not executable (mode 0600)"},
      {"empty", "is an empty file"},
      {"binary", "is an executable file"},
      {"good_link", "is an executable file"},
      {"no_interpreter", "is a script whose interpreter '/usr/bin/nope' does not exist"},
      {"bare_shebang", "is a script that names no interpreter"},
      {"sh_script", "is a script for '/bin/sh'"},
      // The system takes the carriage return for part of the interpreter's name.
      {"crlf_script",
       R"(is a script with CRLF line ends: its first line ends with a carriage return, so its )"
       R"(interpreter '/bin/sh\r' does not exist)"},
      {"crlf_with_argument", "is a script for '/bin/sh'"},  // "-e\r" is only its argument
      {"text", "is not a binary and does not start with '#!'"},
      {"mach_o", "is an executable file"},
      {"hostile_interpreter",
       R"(is a script whose interpreter '/x\x1B[2J\x1B]0;T\x07' does not exist)"},
      {"dir_interpreter", "is a script whose interpreter " + q("dir") + " is a directory"},
      {"dangling", "is a dangling symbolic link to 'gone'"},
      {"missing", "does not exist"},
      {"a/b/kiv",
       "does not exist: nothing at " + q("a") + ", the first missing directory on its path"},
      {"plain/kiv", "cannot be reached: " + q("plain") + " is a regular file, not a directory"},
      {"dangling_dir/kiv",
       "cannot be reached: " + q("dangling_dir") + " is a dangling symbolic link to 'gone'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_program_path(at(c.name)), c.expected) << c.name;
  }
  // A script that names itself ends after a few rounds instead of recursing for ever.
  EXPECT_NE(describe_program_path(at("self_interpreter")).find("one script too many in a row"),
            std::string::npos);
  // Passed without at(), which would turn the empty name into a path to the temporary directory
  // itself.
  EXPECT_EQ(describe_program_path(""), "is empty");
}

// The same "plain" file that the program check reports for its mode is named here by its kind,
// since only a directory will do.
TEST_F(DiagnoseTest, DirectoryPaths) {
  ASSERT_TRUE(create_dirs(at("dir")).ok());
  file("plain", "data", kPlain);
  fs::create_symlink("gone", at("dangling"));
  EXPECT_EQ(describe_directory_path(at("dir")), "is a writable directory");
  EXPECT_EQ(describe_directory_path(at("plain")), "is a regular file, not a directory");
  EXPECT_EQ(describe_directory_path(at("missing")), "does not exist");
  EXPECT_EQ(describe_directory_path(at("dangling")), "is a dangling symbolic link to 'gone'");
  EXPECT_EQ(describe_directory_path(""), "is empty");
}

#endif

}  // namespace
}  // namespace harness
