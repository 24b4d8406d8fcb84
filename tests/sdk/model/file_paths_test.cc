/*
 * Tests the path helpers: ReplaceHomeVar expands a leading $HOME from the environment and falls
 * back to a dot, and EnsureAndVerifyDir creates a directory with its parents or explains why it
 * cannot. ScopedHome changes $HOME for a single test and restores it afterwards, so cases can run
 * with it set, empty or absent.
 */
#include "sdk/model/file_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane {
namespace {

// Sets or clears $HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // An unset HOME leaves old_ empty, so the destructor unsets it again instead of setting it to
    // an empty value.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value != nullptr) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(ReplaceHomeVarTest, ReplacesOnlyALeadingHomeVariable) {
  ScopedHome home("/home/op");
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"$HOME/x", "/home/op/x"},
      {"$HOME", "/home/op"},
      {"$HOME$HOME/x", "/home/op$HOME/x"},  // only the first occurrence
      {"$HOM/x", "$HOM/x"},
      {"$HOM", "$HOM"},
      {"./x", "./x"},
      {"x/$HOME", "x/$HOME"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceHomeVar(c.path), c.want) << c.path;
}

TEST(ReplaceHomeVarTest, FallsBackToDotWithoutHome) {
  // An unset HOME and an empty one both replace $HOME with a dot.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedHome home(value);
    EXPECT_EQ(ReplaceHomeVar("$HOME/corvane/log"), "./corvane/log");
  }
}

TEST(EnsureAndVerifyDirTest, CreatesMissingDirectoriesWithTheirParents) {
  testing::TempDir tmp;
  const std::string dir = tmp / "a/b/c";
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);

  ASSERT_TRUE(EnsureAndVerifyDir(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // New directories, the parent a as well as c, get mode 0744 less the umask; with a umask of 022
  // that stays 0744.
  EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);

  // An existing directory is accepted as it is.
  EXPECT_TRUE(EnsureAndVerifyDir(dir).ok());
}

TEST(EnsureAndVerifyDirTest, RefusesARegularFile) {
  testing::TempDir tmp;
  const std::string file = tmp / "plain";
  testing::WriteFile(file, "x");

  auto st = EnsureAndVerifyDir(file);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->ErrorCode(), ErrCodeDiskError);
  EXPECT_EQ(st.error()->Detail(), "path " + file + " is a file path");
  // A path that exists as a file is refused without a cause.
  EXPECT_FALSE(st.error()->Cause().present());
}

TEST(EnsureAndVerifyDirTest, ReportsWhyADirectoryCannotBeCreated) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "plain", "x");
  const std::string dir = tmp / "plain/sub";

  auto st = EnsureAndVerifyDir(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->ErrorCode(), ErrCodeDiskError);
  EXPECT_EQ(st.error()->Detail(), "unable to create dir " + dir);
  EXPECT_TRUE(st.error()->Cause().present());
  // The cause from the failed creation is kept and names the file in the way.
  EXPECT_NE(st.error()->Cause().Message().find(tmp / "plain"), std::string::npos);
}

}  // namespace
}  // namespace corvane
