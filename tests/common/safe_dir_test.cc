/*
 * Tests the directory-opening helpers from common/safe_dir.h against real temporary trees.
 * OpenDirSafely runs over a table of symlink layouts twice: once with openat2 tried first, and
 * once with the component walk alone. Each result is checked by reading the descriptor's real path
 * back through /proc/self/fd. OpenParentDir is checked for creating missing directories with a
 * given mode, splitting off the last name, refusing malformed paths, and letting eight threads
 * create the same directories at once. SyncDirectory is checked on a descriptor from OpenParentDir
 * and on an invalid one, whose error must name the given path.
 */
#include "common/safe_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Owner used to plant foreign links and directories: the uid of the passwd entry "nobody", or
// 65534 when no such entry exists.
uid_t NobodyUid() {
  const passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

// The real path of what a descriptor opened.
std::string Where(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

// Each case lays out <root>/..., then opens <root>/<open> both ways (openat2
// first, and the component walk alone): it lands in <root>/<lands>, or it is
// refused with a message naming <root>/<refused>.
TEST(SafeDir, FollowsOnlyLinksThatTrustedUsersPlacedInDirectoriesOnlyTheyWrite) {
  // Cases marked needs_root chown or lchown a file to another uid, which needs root, so without
  // root those cases are skipped.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> layout;
    const char* open;
    const char* lands;    // nullptr: refused
    const char* refused;  // the component the error names
    bool needs_root;
  };
  // Base layout every case starts from: real/sub and secret under the root, with the root set to
  // 0755 so no other user can write it.
  const auto dirs = [](const std::string& r) {
    fs::create_directories(r + "/real/sub");
    fs::create_directories(r + "/secret");
    fs::permissions(r, fs::perms(0755));
  };
  const std::vector<Case> cases = {
      {"no link", dirs, "real/sub", "real/sub", nullptr, false},
      {"link of ours in a private directory",
       [&](const std::string& r) {
         dirs(r);
         // An absolute link owned by the running user; the case expects it to be followed to
         // real/sub.
         fs::create_directory_symlink(r + "/real", r + "/via");
       },
       "via/sub", "real/sub", nullptr, false},
      {"relative link with ..",
       [&](const std::string& r) {
         dirs(r);
         // The relative target is resolved from the link's own directory: real/up/sub becomes
         // real/../real/sub, which is real/sub.
         fs::create_directory_symlink("../real", r + "/real/up");
       },
       "real/up/sub", "real/sub", nullptr, false},
      {"link in a directory others may write",
       [&](const std::string& r) {
         dirs(r);
         // 0777 makes real writable by anyone, so the link inside it is refused even though the
         // running user owns it.
         fs::permissions(r + "/real", fs::perms(0777));
         fs::create_directory_symlink(r + "/secret", r + "/real/drop");
       },
       "real/drop", nullptr, "real/drop", false},
      {"link owned by another user",
       [&](const std::string& r) {
         dirs(r);
         fs::create_directory_symlink(r + "/secret", r + "/real/planted");
         // lchown changes the owner of the link itself, not of secret. The error must name
         // real/planted, which shows the link was refused rather than x found missing.
         ASSERT_EQ(::lchown((r + "/real/planted").c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
       },
       "real/planted/x", nullptr, "real/planted", true},
      {"link in a directory of another user",
       [&](const std::string& r) {
         dirs(r);
         fs::create_directories(r + "/home");
         fs::create_directory_symlink(r + "/secret", r + "/home/planted");
         // chown is applied to home, so the link still belongs to the running user but sits in a
         // directory owned by another uid.
         ASSERT_EQ(::chown((r + "/home").c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
       },
       "home/planted", nullptr, "home/planted", true},
      {"a file where a directory should be",
       [&](const std::string& r) {
         dirs(r);
         // real/file is a regular file, so opening real/file/x must fail and name real/file rather
         // than the missing x.
         testing::WriteFile(r + "/real/file", "x");
       },
       "real/file/x", nullptr, "real/file", false},
  };
  for (const auto& tc : cases) {
    // Both variants must give the same outcome for every case.
    for (const bool openat2 : {true, false}) {
      SCOPED_TRACE(std::string(tc.name) + (openat2 ? " (openat2)" : " (walk)"));
      if (tc.needs_root && !root) continue;
      // A fresh TempDir for each variant keeps one layout from leaking into the next.
      testing::TempDir dir;
      // canonical resolves any links in the temporary path itself, so r matches what /proc/self/fd
      // reports and the comparisons below can be exact strings.
      const std::string r = fs::canonical(dir.path()).string();
      tc.layout(r);
      auto opened = OpenDirSafely(r + "/" + tc.open, {.try_openat2 = openat2});
      if (tc.lands != nullptr) {
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(Where(opened->get()), r + "/" + tc.lands);
      } else {
        ASSERT_FALSE(opened.ok()) << "opened " << Where(opened->get());
        // Checking which component the message names tells a refused link apart from a later entry
        // that is missing or not a directory.
        EXPECT_NE(opened.error().message().find(r + "/" + tc.refused), std::string::npos) << opened.error().message();
      }
    }
  }
  // The skip comes after the loop, so every non-root case has still been checked; it only marks
  // the run as skipped when the root-only cases could not run.
  if (!root) GTEST_SKIP() << "links of other users are checked only when the test runs as root (CI does)";
}

TEST(SafeDir, CreatesMissingDirectoriesAndSplitsTheLastName) {
  testing::TempDir dir;
  const std::string r = fs::canonical(dir.path()).string();
  // Without create_missing, the missing a/b makes the call fail.
  EXPECT_FALSE(OpenParentDir(r + "/a/b/c.txt").ok()) << "nothing is created unless asked";
  auto parent = OpenParentDir(r + "/a/b/c.txt", {.create_missing = true, .dir_mode = 0700});
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  EXPECT_EQ(parent->name, "c.txt");
  EXPECT_EQ(Where(parent->dir.get()), r + "/a/b");
  // Masking with perms::all drops set-id and sticky bits, so only the mode passed as dir_mode is
  // compared.
  EXPECT_EQ(fs::status(r + "/a/b").permissions() & fs::perms::all, fs::perms(0700));
  // None of these has a usable last name: empty, the root alone, a trailing slash, or a final
  // "..".
  for (const char* bad : {"", "/", "x/", "x/.."}) EXPECT_FALSE(OpenParentDir(bad).ok()) << bad;
}

// Writers that make the same new directories at once all get them: a
// directory another one made between our open and our look is opened again,
// not reported missing.
TEST(SafeDir, WritersMakingTheSameDirectoriesAtOnceAllSucceed) {
  testing::TempDir dir;
  const std::string r = fs::canonical(dir.path()).string();
  // Each of the 200 rounds uses a tree named after the round, so every round creates its
  // directories from scratch.
  for (int round = 0; round < 200; ++round) {
    const std::string path = r + "/" + std::to_string(round) + "/w/x/y/z/f.txt";
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&] {
        // Each thread counts itself ready and then spins until all 8 are, so the calls start as
        // close together as possible.
        for (++ready; ready.load() < 8;) std::this_thread::yield();  // all start together
        if (!OpenParentDir(path, {.create_missing = true, .dir_mode = 0700, .try_openat2 = false}).ok()) ++failures;
      });
    }
    for (auto& writer : writers) writer.join();
    // One failing writer in a round fails the test and reports that round.
    ASSERT_EQ(failures.load(), 0) << "round " << round;
  }
}

// The descriptors handed out are O_PATH ones, which fsync itself refuses.
TEST(SafeDir, SyncsTheDirectoryBehindAPathDescriptor) {
  testing::TempDir dir;
  auto parent = OpenParentDir(dir.path() + "/file.txt");
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  // The descriptor here is the O_PATH one from OpenParentDir; the path argument is what an error
  // message would name.
  auto synced = SyncDirectory(parent->dir.get(), dir.path());
  EXPECT_TRUE(synced.ok()) << synced.error().message();
  // With -1 there is no descriptor at all, yet the error must still name the path passed in.
  auto failed = SyncDirectory(-1, "/nowhere");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("/nowhere"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace corvane
