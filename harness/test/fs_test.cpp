// File helpers against a real temporary directory: exact bytes, errors as the system says them,
// existence that follows links, and reads that take a regular file of bounded size only.
#include "harness/fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>

#include "harness/capture.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// What a tool leaves where the suite reads a file may be anything.  None of it may block the read
// or make it take more than the bound: a named pipe with no writer would block a plain open() or
// read() for ever, /dev/zero never ends.
TEST_F(FsTest, ReadsTakeARegularFileOfBoundedSizeOnly) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", at("fifo-link"));
  fs::create_symlink("/dev/zero", at("zero-link"));
  ASSERT_TRUE(write_file(at("file"), "text").ok());
  fs::create_symlink("file", at("file-link"));
  ASSERT_TRUE(write_file(at("large"), "").ok());
  fs::resize_file(at("large"), kKeptStreamBytes + 1);
  ASSERT_TRUE(write_file(at("at-bound"), "").ok());
  fs::resize_file(at("at-bound"), kKeptStreamBytes);

  const std::string too_large = "File too large (" + std::to_string(kKeptStreamBytes + 1) +
                                " bytes; at most " + std::to_string(kKeptStreamBytes) +
                                " are read)";
  const struct {
    const char* name;
    std::string error;
  } refused[] = {
      {"fifo", "Is a named pipe, not a regular file"},
      {"fifo-link", "Is a named pipe, not a regular file"},
      {"zero-link", "Is a character device, not a regular file"},
      {"large", too_large},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(read_file(at(c.name)).error().description, c.error) << c.name;
    EXPECT_EQ(read_text_file(at(c.name)).error().description, c.error) << c.name;
  }
  EXPECT_EQ(read_file("/dev/null").error().description,
            "Is a character device, not a regular file");
  EXPECT_EQ(read_file(at("file-link")).value(), "text");
  EXPECT_EQ(read_file(at("at-bound")).value().size(), kKeptStreamBytes);
}

// An entry that cannot be looked up counts as absent, and the test's output says why.
class ExistenceErrorTest : public FsTest {
 protected:
  // The test's output while `step` runs as a test.
  static std::string logged(const std::function<void()>& step) {
    TestContext context(std::chrono::milliseconds{0});
    const ScopedTestContext scope(context);
    step();
    return context.captured();
  }
};

TEST_F(ExistenceErrorTest, ALinkLoop) {
  fs::create_symlink("loop", at("loop"));
  EXPECT_EQ(logged([&] {
              EXPECT_FALSE(path_exists(at("loop")));
              EXPECT_FALSE(path_exists(at("nothing")));  // not found is an answer: nothing logged
            }),
            "existence check of " + quoted(at("loop")) +
                " met: " + std::generic_category().message(ELOOP) +  // as the C library words it
                "; counted as absent\n");
}

TEST_F(ExistenceErrorTest, ADirectoryOfMode000) {
  ASSERT_TRUE(create_dirs(at("locked")).ok());
  ASSERT_TRUE(write_file(at("locked/.idle-ready"), "").ok());
  fs::permissions(at("locked"), fs::perms::none);
  if (::access(at("locked/.idle-ready").c_str(), F_OK) == 0) {
    fs::permissions(at("locked"), fs::perms::owner_all);
    GTEST_SKIP() << "this user (root) may look inside a mode 000 directory: unproven here";
  }
  const std::string log = logged([&] { EXPECT_FALSE(path_exists(at("locked/.idle-ready"))); });
  fs::permissions(at("locked"), fs::perms::owner_all);
  EXPECT_EQ(log, "existence check of " + quoted(at("locked/.idle-ready")) +
                     " met: Permission denied; counted as absent\n");
}
#endif

// A way into a sandbox home that a tool rebuilt out of links: a link that leaves the home, also
// one to nothing, by a relative target or through a second link, is named with where it leads;
// one that stays inside, and a loop (through which nothing opens), are not.
TEST_F(FsTest, AWayStaysInsideItsRootUnlessALinkLeadsOut) {
  struct Link {
    const char* at;  // below the home
    const char* to;  // as written; "@" stands for the directory outside the home
  };
  struct Case {
    const char* what;
    std::vector<Link> links;
    const char* named;  // the link the refusal names, below the home; empty when it stays
    const char* leads;  // where it leads, below the outside directory
  };
  const Case cases[] = {
      {"no link", {}, "", ""},
      {"perch to a directory outside", {{"perch", "@"}}, "perch", ""},
      {"spool.db to a file outside", {{"perch/spool.db", "@/file"}}, "perch/spool.db", "file"},
      {"spool.db to nothing outside", {{"perch/spool.db", "@/none"}}, "perch/spool.db", "none"},
      {"perch relative, up and out", {{"perch", "../outside"}}, "perch", ""},
      {"perch through a second link out", {{"perch", "hop"}, {"hop", "@"}}, "perch", ""},
      {"perch to a directory inside", {{"perch", "real"}}, "", ""},
      {"perch out and back in", {{"perch", "../home/real"}}, "", ""},
      {"spool.db to nothing inside", {{"perch/spool.db", "../real/none"}}, "", ""},
      {"a loop", {{"perch", "loop"}, {"loop", "perch"}}, "", ""},
  };
  const fs::path outside = at("outside");
  ASSERT_TRUE(create_dirs(outside).ok());
  ASSERT_TRUE(write_file(outside / "file", "").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = at("home");
    fs::remove_all(home);
    ASSERT_TRUE(create_dirs(home / "real").ok());
    for (const Link& link : c.links) {
      if (std::string_view(link.at).starts_with("perch/")) {
        ASSERT_TRUE(create_dirs(home / "perch").ok());
      }
      const std::string_view to(link.to);
      const fs::path target = to == "@"              ? outside
                              : to.starts_with("@/") ? outside / to.substr(2)
                                                     : fs::path(to);
      std::error_code ec;
      fs::create_symlink(target, home / link.at, ec);
      if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
    }
    const Status stays = stays_inside(home, home / "perch" / "spool.db");
    if (*c.named == '\0') {
      EXPECT_TRUE(stays.ok()) << stays.error().description;
      continue;
    }
    ASSERT_FALSE(stays.ok());
    const fs::path leads = *c.leads ? fs::canonical(outside) / c.leads : fs::canonical(outside);
    EXPECT_EQ(stays.error().description, quoted(home / c.named) + " is a symbolic link to " +
                                             quoted(leads) + ", outside " + quoted(home));
  }
}

TEST_F(FsTest, ListingGivesNames) {
  for (const char* name : {"a.msg", ".msg", "x.MSG"}) ASSERT_TRUE(write_file(at(name), "").ok());
  auto names = list_directory(dir_.path()).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".msg", "a.msg", "x.MSG"}));
}

}  // namespace
}  // namespace harness
