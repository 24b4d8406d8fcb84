/*
 * Tests how the agent writes released files and keeps its own records. OutPutFileContent stages
 * content in the data directory, moves it to Persistent.Path/FileName, and returns the MD5 of the
 * bytes on disk. It honours encoding, modes, per-file options (owner, check, backup), the path
 * policy and post commands. Snapshot functions store file and group records as JSON under the data
 * directory and read them back, tolerating damage. The fixture ties it together: one file-only
 * logger and one LocalRules per test, with a scratch tree and data directory. TearDown waits for
 * background commands before the scratch tree goes away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/command/background.h"
#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/gbk.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/snapshot.h"
#include "support/test_support.h"

namespace corvane::agent::persistence {
namespace {

namespace fs = std::filesystem;
using model::FileConfigModel;

// A scratch tree laid out like a host: <root>/work/run is the working
// directory, so the data directory is <root>/work/.corvane/.
class PersistenceTest : public ::testing::Test {
 protected:
  // The working directory must exist, because the data directory sits beside it as
  // <root>/work/.corvane/.
  void SetUp() override { fs::create_directories(root_ / "work/run"); }
  // Post commands run in the background, so the test waits up to 30s for them before the scratch
  // tree is removed. If they take longer, the test fails.
  void TearDown() override { EXPECT_TRUE(rules_.runs().Wait(std::chrono::seconds(30))); }

  // Every record targets <root>/out, with no post command and no MD5. The name may contain '/' to
  // reach subdirectories.
  FileConfigModel File(const std::string& name, const std::string& content, const std::string& encoding = "") {
    return FileConfigModel{.Namespace = "ns",
                           .Group = "grp",
                           .FileName = name,
                           .Persistent = {.Encoding = encoding, .Path = root_ / "out", .PostCmd = ""},
                           .Content = content,
                           .FileMd5 = ""};
  }

  std::string Log() const { return testing::ReadFile(log_); }

  // The data path ends in '/', so snapshot names can be appended directly.
  std::string DataPath() const { return rules_.data().path(); }

  std::vector<std::string> StagingFilesLeft() const { return StagingFilesLeft(rules_); }
  // Staging files are data-directory entries whose names begin with kSourceFile. A missing data
  // directory means none are left.
  static std::vector<std::string> StagingFilesLeft(const LocalRules& rules) {
    std::vector<std::string> left;
    if (!fs::exists(rules.data().path())) return left;
    for (const auto& entry : fs::directory_iterator(rules.data().path())) {
      if (entry.path().filename().string().rfind(kSourceFile, 0) == 0) left.push_back(entry.path());
    }
    return left;
  }

  testing::TempDir root_;
  std::string log_ = root_ / "agent.log";
  // The logger is file-only, so Log() sees every entry.
  logger::Logger logger_{logger::NewConfig("", {[](logger::Config& c) { c.LogPrintTag = false; }}), log_};
  // Allows everything until a test sets a policy or options; its data directory is <root>/work/.corvane/.
  LocalRules rules_{logger_, DirsFrom(root_ / "work/run").data_path};
  // The data directory belongs to rules_, which is declared before data_, so this reference is
  // valid.
  const DataDir& data_ = rules_.data();
};

TEST(StartupDirs, HangOffTheParentOfTheWorkingDirectory) {
  // The work path is the parent of the working directory. The data path adds ".corvane/" with a
  // trailing slash.
  const StartupDirs dirs = DirsFrom("/srv/agent/run");
  EXPECT_EQ(dirs.cwd, "/srv/agent/run");
  EXPECT_EQ(dirs.work_path, "/srv/agent");
  EXPECT_EQ(dirs.data_path, "/srv/agent/.corvane/");
  // An empty working directory falls back to "." for the work path.
  const StartupDirs unreadable = DirsFrom("");
  EXPECT_EQ(unreadable.work_path, ".");
  EXPECT_EQ(unreadable.data_path, "./.corvane/");
}

// Characters without a GBK code, and invalid UTF-8 bytes, each become the single replacement byte
// 0x1A. IsGbk ignores case.
TEST(Gbk, EncodesWithTheReplacementByte) {
  EXPECT_EQ(EncodeGbk("abc"), "abc");
  EXPECT_EQ(EncodeGbk("中文"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(EncodeGbk("a\xF0\x9F\x98\x80z"), "a\x1Az");  // an emoji has no GBK code
  EXPECT_EQ(EncodeGbk("\xFF"), "\x1A");                  // nor has an invalid byte
  EXPECT_TRUE(IsGbk("gbk"));
  EXPECT_TRUE(IsGbk("Gbk"));
  EXPECT_FALSE(IsGbk("UTF8"));
  EXPECT_FALSE(IsGbk(""));
}

TEST_F(PersistenceTest, WritesContentInItsEncodingAndReturnsTheMd5) {
  struct Case {
    std::string encoding;
    std::string content;
    std::string on_disk;
  };
  // Only "gbk", in any case, transcodes; "UTF8" and an empty encoding write the bytes unchanged.
  const Case cases[] = {
      {"gbk", "中文 ok \xF0\x9F\x98\x80", "\xD6\xD0\xCE\xC4 ok \x1A"},
      {"GBK", "中", "\xD6\xD0"},
      {"UTF8", "中文", "中文"},
      {"", "plain", "plain"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The returned MD5 must equal the digest of what landed on disk, which differs from the input
    // for GBK.
    auto md5 = OutPutFileContent(rules_, File("f.txt", c.content, c.encoding));
    ASSERT_TRUE(md5.ok()) << md5.error().message();
    EXPECT_EQ(testing::ReadFile(root_ / "out/f.txt"), c.on_disk) << c.encoding;
    EXPECT_EQ(*md5, GetFileMD5(root_ / "out/f.txt").value());
  }
  // After the loop the file holds the last case's empty content, so this fixes the digest reported
  // for an empty file.
  EXPECT_EQ(GetFileMD5(root_ / "out/f.txt").value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(StagingFilesLeft().empty());
  // The success entry names the staging file in the data directory, whose name starts with
  // "sourceFile.".
  EXPECT_NE(Log().find("File moved successfully from  " + DataPath() + "sourceFile."), std::string::npos);
  EXPECT_EQ(Log().find("中"), std::string::npos) << "content must never reach the log";
}

TEST_F(PersistenceTest, SubDirectoriesAndPermissionBits) {
  // With a umask of 0, the modes the code requests show through unchanged: 0666 for the file and
  // 0777 for created directories. The old mask is restored straight after.
  const mode_t old_mask = ::umask(0);
  auto md5 = OutPutFileContent(rules_, File("conf/d/app.yaml", "k: v"));
  ::umask(old_mask);
  ASSERT_TRUE(md5.ok());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "out/conf/d/app.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat((root_ / "out/conf/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// A path that can't be stat'ed reads as mode 0, so the expectations fail instead of reading
// garbage.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(PersistenceTest, ModesOfNewReplacedEncryptedFilesAndOfTheAgentsOwnData) {
  // A umask of 022 would give a plain new file 0644. An encrypted release's new file still gets
  // 0600, and a replaced file keeps the 0640 set below. The data directory and snapshots are 0700
  // and 0600 regardless of the mask.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(OutPutFileContent(rules_, File("plain.txt", "x")).ok());
  auto secret = File("secret.txt", "x");
  secret.Encrypted = true;
  ASSERT_TRUE(OutPutFileContent(rules_, secret).ok());
  fs::permissions(root_ / "out/plain.txt", fs::perms(0640));
  ASSERT_TRUE(OutPutFileContent(rules_, File("plain.txt", "y")).ok());
  ModifyFileSnapshot(data_, File("plain.txt", "y"));
  ModifyGroupSnapshot(data_, {{"plain.txt", File("plain.txt", "y")}}, "ns", "grp");
  ::umask(old_mask);

  EXPECT_EQ(ModeOf(root_ / "out/secret.txt"), 0600u) << "a new file of an encrypted release";
  EXPECT_EQ(ModeOf(root_ / "out/plain.txt"), 0640u) << "a replaced file keeps its mode";
  EXPECT_EQ(testing::ReadFile(root_ / "out/plain.txt"), "y");
  EXPECT_EQ(ModeOf(DataPath()), 0700u);
  EXPECT_EQ(ModeOf(FileSnapshotPath(data_, File("plain.txt", ""))), 0600u);
  EXPECT_EQ(ModeOf(GroupSnapshotPath(data_, "ns", "grp")), 0600u);
}

TEST_F(PersistenceTest, SnapshotNamesOfLookAlikePairsDiffer) {
  // Both pairs would join to "a.b.c" without escaping, so the names must be escaped to stay apart.
  // Names without special characters keep the plain namespace.group form.
  EXPECT_NE(GroupSnapshotPath(data_, "a.b", "c"), GroupSnapshotPath(data_, "a", "b.c"));
  EXPECT_EQ(GroupSnapshotPath(data_, "ns", "grp"), DataPath() + "ns.grp.GroupSnapshot") << "plain names read as before";
  auto one = File("f", "");
  one.Namespace = "a";
  one.Group = "b/c";
  auto two = File("c/f", "");
  two.Namespace = "a";
  two.Group = "b";
  EXPECT_NE(FileSnapshotPath(data_, one), FileSnapshotPath(data_, two));
  // A '/' in the group is written as %2F, while a '/' in the file name stays a subdirectory. The
  // second record therefore maps to "a.b/c/f.FileSnapshot".
  EXPECT_EQ(FileSnapshotPath(data_, one), DataPath() + "a.b%2Fc/f.FileSnapshot");
}

TEST_F(PersistenceTest, RefusesRecordsWithoutNameOrPath) {
  auto no_path = File("f.txt", "x");
  no_path.Persistent.Path.clear();
  // Records without a path or name are refused with the whole record printed field by field.
  // Neither the target directory nor a staging file is created.
  auto result = OutPutFileContent(rules_, no_path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "filePath is not exit: {Namespace:ns Group:grp FileName:f.txt Persistent:{Encoding: Path: PostCmd:} "
            "Content: FileMd5:}");
  auto no_name = OutPutFileContent(rules_, File("", "x"));
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().message().rfind("fileName is not exit: {", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_TRUE(StagingFilesLeft().empty());
}

TEST_F(PersistenceTest, ReplacesFilesAndWritesIntoExistingDirectories) {
  ASSERT_TRUE(OutPutFileContent(rules_, File("f.txt", "old")).ok());
  ASSERT_TRUE(OutPutFileContent(rules_, File("f.txt", "new")).ok());
  EXPECT_EQ(testing::ReadFile(root_ / "out/f.txt"), "new");

  fs::create_directories(root_ / "out/adir");
  // When the target path is an existing directory, the content is written as a single new entry
  // inside it.
  ASSERT_TRUE(OutPutFileContent(rules_, File("adir", "inside")).ok());
  ASSERT_EQ(std::distance(fs::directory_iterator(root_ / "out/adir"), fs::directory_iterator()), 1);
  EXPECT_EQ(testing::ReadFile(fs::directory_iterator(root_ / "out/adir")->path()), "inside");
}

// Sixteen writers run at once, likely within the same second. Each must get its own staging file,
// or contents would mix; each thread checks its own result.
TEST_F(PersistenceTest, ConcurrentWritesWithinOneSecondNeverShareAStagingFile) {
  constexpr int kWriters = 16;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i] {
      auto file = File("t" + std::to_string(i) + ".txt", std::string(4096, static_cast<char>('a' + i)));
      auto written = OutPutFileContent(rules_, file);
      EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message());
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(testing::ReadFile(root_ / ("out/t" + std::to_string(i) + ".txt")),
              std::string(4096, static_cast<char>('a' + i)));
  }
  EXPECT_TRUE(StagingFilesLeft().empty());
}

TEST_F(PersistenceTest, MovesAcrossFilesystemsIntoPlace) {
  // Staging on tmpfs and a target in the scratch tree put the two on different devices, where a
  // plain rename can't move the file. The test is skipped if they share one.
  testing::TempDir shm("/dev/shm");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(root_.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the scratch directory share a filesystem here";
  // Staging files live on tmpfs, targets stay in the scratch tree.
  fs::create_directories(shm.path() + "/work/run");
  // These rules stage in the shm tree, while File() still targets <root>/out.
  LocalRules shm_rules(logger_, DirsFrom(shm.path() + "/work/run").data_path);

  ASSERT_TRUE(OutPutFileContent(shm_rules, File("x.conf", "first")).ok());
  auto md5 = OutPutFileContent(shm_rules, File("x.conf", "second"));
  ASSERT_TRUE(md5.ok()) << md5.error().message();
  EXPECT_EQ(testing::ReadFile(root_ / "out/x.conf"), "second");
  EXPECT_TRUE(StagingFilesLeft(shm_rules).empty());
  for (const auto& entry : fs::directory_iterator(root_ / "out")) {
    EXPECT_EQ(entry.path().filename(), "x.conf") << "no temporary file may stay beside the target";
  }
}

// Writing under a regular file makes directory creation fail. The error is logged with the full
// target path, and the blocking file keeps its content.
TEST_F(PersistenceTest, FailedDirectoryCreationLeavesNothingBehindButTheStagingFile) {
  testing::WriteFile(root_ / "blocker", "a regular file where a directory should be");
  auto file = File("sub/f.txt", "x");
  file.Persistent.Path = root_ / "blocker";
  auto result = OutPutFileContent(rules_, file);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(Log().find("\tfailed to create dir: " + root_.path() + "/blocker/sub/f.txt\t{\"error\": "),
            std::string::npos);
  EXPECT_EQ(testing::ReadFile(root_ / "blocker"), "a regular file where a directory should be");
}

// Only the file's check passes a verdict on the content; failures of the disk or of the options may pass.
TEST_F(PersistenceTest, AFailedCheckIsARejectionOtherFailuresAreNot) {
  struct Case {
    const char* name;
    std::string owner;
    std::string check;
    bool blocked_path;
    bool rejected;
  };
  for (const Case& c :
       {Case{"check refuses", "", "exit 3", false, true}, Case{"unknown owner", "no-such-user-3f1c", "", false, false},
        Case{"path under a file", "", "true", true, false}}) {
    SCOPED_TRACE(c.name);
    model::LocalFileOptions options;
    options.Owner = c.owner;
    options.CheckCmd = c.check;
    // Options are keyed by namespace#group#file name.
    rules_.options().Set({{"ns#grp#f.txt", options}});
    auto file = File("f.txt", "x");
    if (c.blocked_path) {
      testing::WriteFile(root_ / "blocker", "");
      file.Persistent.Path = root_ / "blocker";
    }
    auto result = OutPutFileContent(rules_, file);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rejected(), c.rejected) << result.error().message();
    EXPECT_EQ(WriteRecord(rules_, file), c.rejected ? WriteOutcome::kRejected : WriteOutcome::kFailed);
  }
  rules_.options().Set({});
}

TEST_F(PersistenceTest, StartsThePostCommandAfterTheWrite) {
  auto file = File("f.txt", "payload");
  // The post command goes through a shell, so the redirection works. It reads the file, which
  // proves it runs after the write.
  file.Persistent.PostCmd = "cat " + (root_ / "out/f.txt") + " > " + (root_ / "post.out");
  ASSERT_TRUE(OutPutFileContent(rules_, file).ok());
  ASSERT_TRUE(rules_.runs().Wait(std::chrono::seconds(30)));
  EXPECT_EQ(testing::ReadFile(root_ / "post.out"), "payload");
}

// The check and the post command learn the file from their environment; a
// name with shell syntax in it stays a value there and is never run.
TEST_F(PersistenceTest, CheckAndPostCommandGetTheFileInTheirEnvironment) {
  // The name contains shell command substitution. It reaches the commands only through
  // CORVANE_FILE and CORVANE_KEY, so it is never run and no "injected" file appears.
  const std::string name = "$(touch injected).conf";
  const std::string print = "printf '%s|%s|%s\\n' \"$CORVANE_FILE\" \"$CORVANE_KEY\" \"$CORVANE_EVENT\" >> ";
  model::LocalFileOptions options;
  options.CheckCmd = print + (root_ / "seen");
  rules_.options().Set({{"ns#grp#" + name, options}});
  auto file = File(name, "x");
  file.Persistent.PostCmd = print + (root_ / "seen");
  ASSERT_TRUE(OutPutFileContent(rules_, file).ok());
  ASSERT_TRUE(rules_.runs().Wait(std::chrono::seconds(30)));
  rules_.options().Set({});
  const std::string line = (root_ / "out/") + name + "|ns#grp#" + name + "|updated\n";
  // The same line written twice shows both the check and the post command ran with identical
  // environments, check first, with event "updated".
  EXPECT_EQ(testing::ReadFile(root_ / "seen"), line + line) << "check, then post command";
  EXPECT_FALSE(fs::exists(root_ / "out/injected"));
  EXPECT_FALSE(fs::exists(root_ / "work/run/injected"));
}

TEST_F(PersistenceTest, PostCommandGetsTheReleaseVersion) {
  auto file = File("v.txt", "x");
  file.Version = 42;
  // CORVANE_VERSION carries Version; a Version of 0 gives an empty value, hence the "\n\n" after
  // "42".
  file.Persistent.PostCmd = "printf '%s\\n' \"$CORVANE_VERSION\" >> " + (root_ / "versions");
  ASSERT_TRUE(OutPutFileContent(rules_, file).ok());
  file.Version = 0;  // the centre did not say
  ASSERT_TRUE(OutPutFileContent(rules_, file).ok());
  ASSERT_TRUE(rules_.runs().Wait(std::chrono::seconds(30)));
  EXPECT_EQ(testing::ReadFile(root_ / "versions"), "42\n\n");
}

// backup: N keeps the N newest replaced versions beside the target, private,
// and a link planted where a copy goes is replaced, never written through.
TEST_F(PersistenceTest, KeepsTheNewestReplacedVersionsBesideTheTarget) {
  model::LocalFileOptions options;
  options.Backup = 2;
  rules_.options().Set({{"ns#grp#f.txt", options}});
  const std::string out = root_ / "out";
  // A copy is named after the replaced version. Writes 2, 3 and 4 replace versions 1, 2 and 3, and
  // Backup 2 prunes copy 1, keeping 2 and 3. Write 1 replaced nothing.
  auto write = [&](std::uint64_t version) {
    auto file = File("f.txt", "v" + std::to_string(version) + "\n");
    file.Version = version;
    file.ReplacedVersion = version - 1;
    return OutPutFileContent(rules_, file).ok();
  };
  ASSERT_TRUE(write(1));
  EXPECT_FALSE(fs::exists(out + "/f.txt.corvane-bak.0")) << "nothing was replaced";
  testing::WriteFile(root_ / "outside", "keep me");
  // Copy 3 lands where this link points outside. The link is replaced by a private file, and
  // "outside" keeps its content.
  fs::create_symlink(root_ / "outside", out + "/f.txt.corvane-bak.3");
  for (std::uint64_t version : {2, 3, 4}) ASSERT_TRUE(write(version)) << version;

  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename();
    if (name.rfind("f.txt.corvane-bak.", 0) == 0) copies.push_back(name);
  }
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"f.txt.corvane-bak.2", "f.txt.corvane-bak.3"}));
  EXPECT_EQ(testing::ReadFile(out + "/f.txt.corvane-bak.3"), "v3\n");
  EXPECT_EQ(testing::ReadFile(out + "/f.txt.corvane-bak.2"), "v2\n");
  EXPECT_FALSE(fs::is_symlink(out + "/f.txt.corvane-bak.3"));
  EXPECT_EQ(testing::ReadFile(root_ / "outside"), "keep me");
  for (const auto& name : copies) {
    struct stat st {};
    ASSERT_EQ(::stat((out + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(testing::ReadFile(out + "/f.txt"), "v4\n");

  // An unknown replaced version still gets a copy of its own; backup 0 keeps none.
  auto file = File("f.txt", "v5\n");
  ASSERT_TRUE(OutPutFileContent(rules_, file).ok());
  bool unversioned = false;
  for (const auto& entry : fs::directory_iterator(out)) {
    unversioned |= entry.path().filename().string().rfind("f.txt.corvane-bak.unversioned-", 0) == 0;
  }
  EXPECT_TRUE(unversioned);
  rules_.options().Set({});
  auto other = File("g.txt", "1");
  ASSERT_TRUE(OutPutFileContent(rules_, other).ok());
  other.Content = "2";
  ASSERT_TRUE(OutPutFileContent(rules_, other).ok());
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find("g.txt.corvane-bak"), std::string::npos);
  }
}

// The policy guards the local copies of releases, not the agent's own files:
// a deleted release's snapshot goes even when allowedPaths leaves the data
// directory out, while a copy outside the allowed paths stays.
TEST_F(PersistenceTest, ThePolicyGuardsReleasedFilesNotTheAgentsOwn) {
  // Only <root>/out is allowed. The snapshot in the data directory is still removed and logs no
  // refusal. elsewhere.txt is refused, which the count of 1 records.
  rules_.policy().Set({.AllowedPaths = {root_ / "out"}});
  auto file = File("f.txt", "x");
  ASSERT_TRUE(OutPutFileContent(rules_, file).ok());
  ModifyFileSnapshot(data_, file);
  ASSERT_TRUE(fs::exists(FileSnapshotPath(data_, file)));
  RemoveReleasedFile(rules_, root_ / "out/f.txt");
  RemoveFileSnapshot(data_, file);
  EXPECT_FALSE(fs::exists(root_ / "out/f.txt"));
  EXPECT_FALSE(fs::exists(FileSnapshotPath(data_, file))) << "the policy kept the agent's own snapshot";
  testing::WriteFile(root_ / "elsewhere.txt", "x");
  RemoveReleasedFile(rules_, root_ / "elsewhere.txt");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.txt"));
  EXPECT_EQ(rules_.policy().RefusedCount(), 1u);
  EXPECT_EQ(Log().find("refused by the local policy, nothing written and no command run: policy.allowedPaths: " +
                       FileSnapshotPath(data_, file)),
            std::string::npos);
}

TEST_F(PersistenceTest, RemoveFileLogsThePathVerbatim) {
  // '%' and "{}" in the path must appear verbatim, not be read as format syntax. The second
  // removal fails and logs its error.
  const std::string path = root_ / "100%{}.txt";
  testing::WriteFile(path, "x");
  RemoveFile(logger_, path);
  RemoveFile(logger_, path);
  RemoveFile(logger_, "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(Log().find("\t" + path + " => deleted\n"), std::string::npos);
  EXPECT_NE(Log().find("\t" + path + " => delete failed:\t{\"error\": "), std::string::npos);
}

TEST(Md5, ReportsUnreadableFiles) {
  auto result = GetFileMD5("/nonexistent/file");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("failed to open file: ", 0), 0u);
}

TEST(SnapshotText, FileSnapshotIsOneCompactLine) {
  FileConfigModel file{.Namespace = "ns",
                       .Group = "g",
                       .FileName = "a/b.xml",
                       .Persistent = {.Encoding = "UTF-8", .Path = "/etc/app", .PostCmd = "reload && echo ok"},
                       .Content = "<a>\"x\"\xe2\x80\xa8\n",
                       .FileMd5 = "0123"};
  EXPECT_EQ(FileSnapshotJson(file),
            R"({"Namespace":"ns","Group":"g","FileName":"a/b.xml",)"
            R"("Persistent":{"Encoding":"UTF-8","Path":"/etc/app","PostCmd":"reload \u0026\u0026 echo ok"},)"
            R"("Content":"\u003ca\u003e\"x\"\u2028\n","FileMd5":"0123"})");
}

// Keys sort by byte, so "B.txt" comes before "b.txt". Records are indented four spaces per level,
// there is no trailing newline, and an empty map is "{}".
TEST(SnapshotText, GroupSnapshotIsIndentedWithKeysInByteOrder) {
  GroupSnapshot snapshot;
  snapshot["b.txt"] = FileConfigModel{.Namespace = "ns",
                                      .Group = "g",
                                      .FileName = "b.txt",
                                      .Persistent = {.Encoding = "", .Path = "/p", .PostCmd = ""},
                                      .Content = "c",
                                      .FileMd5 = "m"};
  snapshot["B.txt"] = snapshot["b.txt"];
  snapshot["B.txt"].FileName = "B.txt";
  const std::string record_b_upper =
      "    \"B.txt\": {\n"
      "        \"Namespace\": \"ns\",\n"
      "        \"Group\": \"g\",\n"
      "        \"FileName\": \"B.txt\",\n"
      "        \"Persistent\": {\n"
      "            \"Encoding\": \"\",\n"
      "            \"Path\": \"/p\",\n"
      "            \"PostCmd\": \"\"\n"
      "        },\n"
      "        \"Content\": \"c\",\n"
      "        \"FileMd5\": \"m\"\n"
      "    },\n";
  const std::string text = GroupSnapshotJson(snapshot);
  EXPECT_EQ(text.rfind("{\n" + record_b_upper + "    \"b.txt\": {\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 8), "\n    }\n}");
  EXPECT_EQ(GroupSnapshotJson({}), "{}");
}

TEST_F(PersistenceTest, FileSnapshotsRoundTripAndStoreGbkContentLossily) {
  auto file = File("d/app.conf", "k=v");
  file.FileMd5 = "abc";
  ModifyFileSnapshot(data_, file);
  // The file snapshot nests the file name inside a "ns.grp/" directory, and the JSON ends at '}'
  // with no newline.
  EXPECT_EQ(FileSnapshotPath(data_, file), DataPath() + "ns.grp/d/app.conf.FileSnapshot");
  EXPECT_EQ(GetOldFileSnapshot(data_, file), file);
  EXPECT_EQ(testing::ReadFile(FileSnapshotPath(data_, file)).back(), '}');

  auto gbk = File("g.txt", "中", "gbk");
  ModifyFileSnapshot(data_, gbk);
  // GBK content is stored as its encoded bytes, which aren't valid UTF-8. Each byte of the
  // two-byte code turns into U+FFFD, so the original can't be recovered.
  EXPECT_NE(testing::ReadFile(FileSnapshotPath(data_, gbk)).find(R"("Content":"\ufffd\ufffd")"), std::string::npos);

  RemoveFileSnapshot(data_, file);
  EXPECT_FALSE(fs::exists(FileSnapshotPath(data_, file)));
  // Once the snapshot is removed, reading it yields an empty record.
  EXPECT_EQ(GetOldFileSnapshot(data_, file), FileConfigModel{});
}

TEST_F(PersistenceTest, DamagedFileSnapshotsYieldWhatCanBeRead) {
  auto file = File("f.txt", "");
  testing::WriteFile(FileSnapshotPath(data_, file),
                     R"({"Namespace":"ns","Group":7,"FileName":"f.txt","Persistent":{"Path":"/p"}})");
  // A field of the wrong type stays empty while the rest are still read, and the failure is
  // logged. Text that isn't JSON yields an empty record.
  auto old = GetOldFileSnapshot(data_, file);
  EXPECT_EQ(old.Namespace, "ns");
  EXPECT_EQ(old.Group, "");
  EXPECT_EQ(old.Persistent.Path, "/p");
  EXPECT_NE(Log().find("failed to Unmarshal group snapshot"), std::string::npos);

  testing::WriteFile(FileSnapshotPath(data_, file), "{not json");
  EXPECT_EQ(GetOldFileSnapshot(data_, file), FileConfigModel{});
}

TEST_F(PersistenceTest, GroupSnapshotsRoundTripAndReportMissingOrDamagedFiles) {
  // A missing group snapshot yields no value, unlike a file snapshot, and the failed open is
  // logged.
  EXPECT_FALSE(GetOldGroupSnapshot(data_, "ns", "grp").has_value());
  EXPECT_NE(Log().find("\tfailed to open group snapshot:\t{\"error\": "), std::string::npos);

  GroupSnapshot snapshot{{"a.txt", File("a.txt", "A")}, {"z/b.txt", File("z/b.txt", "B", "gbk")}};
  ModifyGroupSnapshot(data_, snapshot, "ns", "grp");
  EXPECT_EQ(GroupSnapshotPath(data_, "ns", "grp"), DataPath() + "ns.grp.GroupSnapshot");
  EXPECT_FALSE(GetOldGroupSnapshot(data_, "other-ns", "grp").has_value()) << "namespaces never share a group snapshot";
  EXPECT_EQ(GetOldGroupSnapshot(data_, "ns", "grp"), snapshot);
  EXPECT_NE(Log().find("\tcreate snapshot success\n"), std::string::npos);

  // An empty group writes "{}" and reads back as an empty map, not as no value.
  ModifyGroupSnapshot(data_, {}, "ns", "grp");
  EXPECT_EQ(testing::ReadFile(GroupSnapshotPath(data_, "ns", "grp")), "{}");
  EXPECT_EQ(GetOldGroupSnapshot(data_, "ns", "grp"), GroupSnapshot{});

  // A wrong-typed field makes the whole group snapshot unreadable, whereas a file snapshot still
  // yields its readable fields.
  testing::WriteFile(GroupSnapshotPath(data_, "ns", "grp"), R"({"a.txt": {"Content": 5}})");
  EXPECT_FALSE(GetOldGroupSnapshot(data_, "ns", "grp").has_value());
}

}  // namespace
}  // namespace corvane::agent::persistence
