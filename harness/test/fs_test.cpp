// File helpers against a real temporary directory: exact bytes, errors as the system says them,
// and existence that follows links.
#include "harness/fs.hpp"

#include <gtest/gtest.h>

#include "harness/tempdir.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  TempDir dir_ = std::move(TempDir::create()).value();
  fs::path at(const char* name) const { return dir_.path() / name; }
};

TEST_F(FsTest, WholeFileRoundTripKeepsEveryByte) {
  const std::string bytes("__REPLY_TO__:x\nbody\r\n\0\xFF", 24);
  ASSERT_TRUE(write_file(at("f"), bytes).ok());
  EXPECT_EQ(read_file(at("f")).value(), bytes);
  ASSERT_TRUE(write_file(at("f"), "").ok());  // truncates
  EXPECT_EQ(fs::file_size(at("f")), 0u);
}

TEST_F(FsTest, ErrorsCarryTheSystemsDescription) {
  EXPECT_EQ(read_file(at("missing")).error().description, "No such file or directory");
  EXPECT_EQ(write_file(at("missing/f"), "x").error().description, "No such file or directory");
  EXPECT_EQ(list_directory(at("missing")).error().description, "No such file or directory");
  ASSERT_TRUE(create_dirs(at("d/e/f")).ok());
  ASSERT_TRUE(create_dirs(at("d/e/f")).ok());  // existing directories are fine
  EXPECT_EQ(read_file(at("d")).error().description, "Is a directory");
  ASSERT_TRUE(write_file(at("bad"), "ok\xC0\xAF").ok());
  EXPECT_EQ(read_text_file(at("bad")).error().description, "stream did not contain valid UTF-8");
  ASSERT_TRUE(write_file(at("good"), "caf\xC3\xA9").ok());
  EXPECT_EQ(read_text_file(at("good")).value(), "caf\xC3\xA9");
}

TEST_F(FsTest, ExistenceFollowsLinksAndCountsAnyKind) {
  ASSERT_TRUE(write_file(at("file"), "").ok());
  ASSERT_TRUE(create_dirs(at("dir")).ok());
  EXPECT_TRUE(path_exists(at("file")));
  EXPECT_TRUE(path_exists(at("dir")));
  EXPECT_FALSE(path_exists(at("nothing")));
#ifndef _WIN32
  fs::create_symlink(at("file"), at("good-link"));
  fs::create_symlink(at("nothing"), at("dangling-link"));
  EXPECT_TRUE(path_exists(at("good-link")));
  EXPECT_FALSE(path_exists(at("dangling-link")));
  EXPECT_FALSE(path_exists(at("file/below-a-file")));  // ENOTDIR counts as absent
#endif
}

TEST_F(FsTest, ListingGivesNames) {
  for (const char* name : {"a.msg", ".msg", "x.MSG"}) ASSERT_TRUE(write_file(at(name), "").ok());
  auto names = list_directory(dir_.path()).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".msg", "a.msg", "x.MSG"}));
}

}  // namespace
}  // namespace harness
