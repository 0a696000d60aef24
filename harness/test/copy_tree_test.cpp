// copy_tree: each kind of entry copied as what it is (a link as a link, a named pipe made anew,
// never opened), permission bits kept, a tree far deeper than PATH_MAX allows copied whole under a
// low descriptor limit, and a target that exists refused.
#include "harness/copy_tree.hpp"

#include <gtest/gtest.h>

#include "harness/fs.hpp"
#include "harness/remove_tree.hpp"
#include "harness/tempdir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace harness {
namespace {
namespace fs = std::filesystem;

TEST(CopyTreeTest, EachEntryIsCopiedAsWhatItIs) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path from = dir.path() / "from", to = dir.path() / "to";
  ASSERT_TRUE(create_dirs(from / "sub" / "deeper").ok());
  ASSERT_TRUE(write_file(from / "file", "bytes\n").ok());
  ASSERT_TRUE(write_file(from / "sub" / "deeper" / "inner", "inside").ok());
  ASSERT_TRUE(write_file(dir.path() / "outside", "not to be copied").ok());
#ifndef _WIN32  // MinGW's library makes no symbolic link, and Windows has no such modes
  fs::create_symlink(dir.path() / "outside", from / "link");
  fs::create_symlink("nowhere", from / "dangling");
  fs::create_directory_symlink(dir.path(), from / "loop");
  fs::permissions(from / "file", fs::perms(0640));
  fs::permissions(from / "sub", fs::perms(0750));
  ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);  // opened, it would block the copy
#endif

  ASSERT_TRUE(copy_tree(from, to).ok());
  EXPECT_EQ(read_file(to / "file").value(), "bytes\n");
  EXPECT_EQ(read_file(to / "sub" / "deeper" / "inner").value(), "inside");
#ifndef _WIN32
  EXPECT_EQ(fs::status(to / "file").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(to / "sub").permissions(), fs::perms(0750));
  for (const char* link : {"link", "dangling", "loop"}) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to / link))) << link;
    EXPECT_EQ(fs::read_symlink(to / link), fs::read_symlink(from / link)) << link;
  }
  EXPECT_EQ(fs::symlink_status(to / "fifo").type(), fs::file_type::fifo);
#endif
  EXPECT_FALSE(copy_tree(from, to).ok()) << "an existing target is refused";
}

#ifndef _WIN32
// A chain of `depth` directories named "d" below `root`, made through descriptors: its paths are
// far longer than any path call takes.
void make_chain(const fs::path& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  ::close(fd);
}

// How deep the chain below `root` goes, and whether its bottom holds the file.
int chain_depth(const fs::path& root, bool& bottom) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (;;) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  struct stat st {};
  bottom = ::fstatat(fd, "bottom", &st, 0) == 0 && st.st_size == 1;
  ::close(fd);
  return depth;
}

// Restores the descriptor limit it lowered.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(CopyTreeTest, ATreeOfAnyDepthIsCopiedWithAFewDescriptors) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path from = dir.path() / "from", to = dir.path() / "to";
  ASSERT_TRUE(create_dirs(from).ok());
  constexpr int kDepth = 5000;  // 10 KB of path: twice PATH_MAX
  make_chain(from, kDepth);
  Status copied = Done{};
  {
    // The test process holds its own descriptors: room for a few more, not for one per level.
    int in_use = 0;
    for (int fd = 0; fd < 1024; ++fd) in_use += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    const DescriptorLimit limit(static_cast<rlim_t>(in_use + 16));
    copied = copy_tree(from, to);
  }
  ASSERT_TRUE(copied.ok()) << copied.error().description;
  bool bottom = false;
  EXPECT_EQ(chain_depth(to, bottom), kDepth);
  EXPECT_TRUE(bottom);
}
#endif

}  // namespace
}  // namespace harness
