// The agent as root on a host shared with less trusted users: links they plant
// lead nowhere, the modes and owners the operator chose stay, the agent's own
// data stays private, snapshots of look-alike groups stay apart, and an open
// TLS key is pointed out. The agent and the development centre run as
// processes on loopback; `nobody` plants the links.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent_e2e_fixture.h"

namespace corvane {
namespace {

using namespace agent_e2e;  // NOLINT(google-build-using-namespace): the fixture these tests run on

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs a shell command as nobody (as an unprivileged service user would).
void AsNobody(const std::string& command) {
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  (void)::lstat(path.c_str(), &st);
  return st;
}

class AgentSecureTest : public AgentE2ETest {
 protected:
  void SetUp() override {
    // nobody must reach the scratch tree to plant anything in it.
    fs::permissions(root_.path(), fs::perms(0755));
  }
  // Release settings with a path of its own per file: {name, path}.
  void Paths(const std::string& ns, const std::string& group,
             const std::vector<std::pair<std::string, std::string>>& files, const std::string& extra = "") {
    std::string yaml;
    for (const auto& [name, path] : files) yaml += name + ":\n  path: " + path + "\n" + extra;
    testing::ReplaceFile(Tree(ns, group, ".corvane.yaml"), yaml);
  }
  std::string At(const std::string& relative) const { return root_ / relative; }
  bool LogHas(const std::string& text) const { return agent_.Log().find(text) != std::string::npos; }
  ::testing::AssertionResult LogShows(const std::string& text) const {
    if (testing::WaitFor([&] { return LogHas(text); }, kDeadline)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the log never showed \"" << text << "\"\n" << agent_.Log().substr(0, 6000);
  }
};

// Every case lays out its directory under the scratch root (a root-only
// "secret" directory with a root-only file beside it), the agent mirrors one
// group holding one file per case, and then each delete case plants its link
// and ends its release.
TEST_F(AgentSecureTest, LinksPlantedByAnotherUserAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting links as another user needs root (CI runs as root)";
  const std::string secret = At("secret");
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms(0700));
  testing::WriteFile(secret + "/shadow", "root only\n");
  fs::permissions(secret + "/shadow", fs::perms(0600));
  // A directory of the service user `nobody`, in which it may plant what it likes.
  const auto service_dir = [&](const std::string& name) {
    fs::create_directories(At(name));
    ASSERT_EQ(::chown(At(name).c_str(), kNobody, kNogroup), 0);
  };

  struct Case {
    const char* name;
    std::string file;  // released file name
    std::string path;  // its release path
    std::function<void()> before_start;
    std::function<void()> before_delete;  // empty: not a delete case
    std::string written;                  // where the content must land ("" : nowhere)
    std::string refused;                  // the component a refusal names ("" : not refused)
  };
  const std::vector<Case> cases = {
      {"target is a link to a root-only file",
       "t1.conf",
       At("svc1"),
       [&] {
         service_dir("svc1");
         AsNobody("ln -s " + secret + "/shadow " + At("svc1/t1.conf"));
       },
       {},
       At("svc1/t1.conf"),
       ""},
      {"parent is a link to a root-only directory",
       "t2.conf",
       At("svc2/conf"),
       [&] {
         service_dir("svc2");
         AsNobody("ln -s " + secret + " " + At("svc2/conf"));
       },
       {},
       "",
       At("svc2/conf")},
      {"root's link in a directory everyone may write",
       "t3.conf",
       At("pub/conf"),
       [&] {
         fs::create_directories(At("pub"));
         fs::permissions(At("pub"), fs::perms(01777));
         fs::create_directory_symlink(secret, At("pub/conf"));
       },
       {},
       "",
       At("pub/conf")},
      {"root's link in root's own directory is followed",
       "t4.conf",
       At("etc/conf"),
       [&] {
         fs::create_directories(At("real/conf"));
         fs::create_directories(At("etc"));
         fs::create_directory_symlink(At("real/conf"), At("etc/conf"));
       },
       {},
       At("real/conf/t4.conf"),
       ""},
      {"deleted release whose target became a link", "t5.conf", At("svc5"), [&] { service_dir("svc5"); },
       [&] { AsNobody("rm -f " + At("svc5/t5.conf") + " && ln -s " + secret + "/shadow " + At("svc5/t5.conf")); }, "",
       ""},
      {"deleted release whose directory became a link", "t6.conf", At("svc6/conf"),
       [&] {
         service_dir("svc6");
         AsNobody("mkdir " + At("svc6/conf"));
       },
       [&] {
         testing::WriteFile(secret + "/t6.conf", "root only\n");
         AsNobody("mv " + At("svc6/conf") + " " + At("svc6/old") + " && ln -s " + secret + " " + At("svc6/conf"));
       },
       "", At("svc6/conf")},
  };

  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& tc : cases) {
    files.emplace_back(tc.file, tc.path);
    Publish("ns", "links", tc.file, std::string("content of ") + tc.file + "\n");
    tc.before_start();
  }
  Paths("ns", "links", files);
  StartCentre();
  StartAgent("", "ns#links");

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string content = std::string("content of ") + tc.file + "\n";
    if (!tc.written.empty()) {
      EXPECT_TRUE(HasContent(tc.written, content));
      EXPECT_TRUE(S_ISREG(StatOf(tc.written).st_mode)) << tc.written << " is not a regular file";
    } else if (!tc.before_delete) {
      EXPECT_TRUE(LogShows("refusing to follow the symbolic link " + tc.refused));
      EXPECT_FALSE(fs::exists(secret + "/" + tc.file)) << "written through the link";
    } else {
      EXPECT_TRUE(HasContent(tc.path + "/" + tc.file, content));
    }
  }
  EXPECT_EQ(testing::ReadFile(secret + "/shadow"), "root only\n");
  EXPECT_EQ(StatOf(secret + "/shadow").st_mode & 07777, 0600u);

  for (const auto& tc : cases) {
    if (!tc.before_delete) continue;
    SCOPED_TRACE(tc.name);
    tc.before_delete();
    Unpublish("ns", "links", tc.file);
    if (tc.refused.empty()) {
      EXPECT_TRUE(IsGone(tc.path + "/" + tc.file)) << "the planted link stays";
    } else {
      EXPECT_TRUE(LogShows("refusing to follow the symbolic link " + tc.refused));
    }
  }
  EXPECT_TRUE(LogShows(At("svc5/t5.conf") + " => deleted"));
  EXPECT_EQ(testing::ReadFile(secret + "/shadow"), "root only\n") << "deleted or changed behind a link";
  EXPECT_EQ(testing::ReadFile(secret + "/t6.conf"), "root only\n") << "deleted behind a link";
  // Nothing of a refused release stays behind in the data directory either.
  for (const auto& entry : fs::directory_iterator(agent_.DataDir())) {
    EXPECT_NE(entry.path().filename().string().rfind("sourceFile", 0), 0u) << entry.path();
  }
  StopAgentAndCheckLogs();
}

TEST_F(AgentSecureTest, AReleaseKeepsTheModeAndOwnerOfTheFileItReplaces) {
  const bool root = ::geteuid() == 0;
  fs::create_directories(At("out"));
  testing::WriteFile(At("out/kept.conf"), "old\n");
  fs::permissions(At("out/kept.conf"), fs::perms(0640));
  if (root) {
    ASSERT_EQ(::chown(At("out/kept.conf").c_str(), kNobody, kNogroup), 0);
  }
  Paths("ns", "modes", {{"kept.conf", At("out")}, {"new.conf", At("out")}});
  Publish("ns", "modes", "kept.conf", "kept v2\n");
  Publish("ns", "modes", "new.conf", "new\n");
  StartCentre();
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  StartAgent("", "ns#modes");

  ASSERT_TRUE(HasContent(At("out/kept.conf"), "kept v2\n"));
  ASSERT_TRUE(HasContent(At("out/new.conf"), "new\n"));
  const struct stat kept = StatOf(At("out/kept.conf"));
  EXPECT_EQ(kept.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(kept.st_uid, kNobody);
    EXPECT_EQ(kept.st_gid, kNogroup);
  }
  EXPECT_EQ(StatOf(At("out/new.conf")).st_mode & 07777, 0666u & ~umask_now) << "a new file takes the usual mode";
  StopAgentAndCheckLogs();
}

TEST_F(AgentSecureTest, TheDataDirectoryIsPrivateAndAnOpenOneIsTightenedOnce) {
  // What an older agent left: a world-readable data directory and snapshot.
  const std::string data = agent_.DataDir();
  fs::create_directories(data + "/ns.old");
  testing::WriteFile(data + "/ns.old/x.txt.FileSnapshot", "{}");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data + "/ns.old", fs::perms(0755));
  fs::permissions(data + "/ns.old/x.txt.FileSnapshot", fs::perms(0644));
  Settings("ns", "app", {"a.txt"});
  Publish("ns", "app", "a.txt", std::string(kMarker) + "\n");
  StartCentre();
  StartAgent("ns#app#a.txt", "");
  ASSERT_TRUE(HasContent(Out("ns", "app", "a.txt"), std::string(kMarker) + "\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(FileSnapshot("ns", "app", "a.txt")); }, kDeadline));

  EXPECT_EQ(StatOf(data).st_mode & 07777, 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const mode_t mode = StatOf(entry.path()).st_mode;
    EXPECT_EQ(mode & 077, 0u) << entry.path() << " is open to others";
  }
  const std::string log = agent_.Log();
  const std::string line = "made 3 directories and files readable by their owner only";
  EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said more than once";
  StopAgentAndCheckLogs();
}

// "a.b"#"c" and "a"#"b.c" once shared one group snapshot ("a.b.c"), so a pass
// of one took the other's files for its own. An upgrade keeps what the old
// name knew when its records show whose it is.
TEST_F(AgentSecureTest, LookAlikeGroupsKeepTheirOwnSnapshotsAndAnOldOneIsTakenOver) {
  Paths("a.b", "c", {{"one.txt", At("out1")}});
  Paths("a", "b.c", {{"two.txt", At("out2")}});
  Publish("a.b", "c", "one.txt", "one\n");
  Publish("a", "b.c", "two.txt", "two\n");
  // The old agent wrote gone.txt for a.b#c, and its snapshot under the old name says so.
  testing::WriteFile(At("out1/gone.txt"), "left by the old agent\n");
  const std::string legacy = agent_.DataDir() + "/a.b.c.GroupSnapshot";
  testing::WriteFile(legacy, R"({"gone.txt": {"Namespace": "a.b", "Group": "c", "FileName": "gone.txt",
    "Persistent": {"Encoding": "", "Path": ")" +
                                 At("out1") + R"(", "PostCmd": ""}, "Content": "", "FileMd5": ""}})");
  StartCentre();
  StartAgent("", "a.b#c,a#b.c");

  EXPECT_TRUE(HasContent(At("out1/one.txt"), "one\n"));
  EXPECT_TRUE(HasContent(At("out2/two.txt"), "two\n"));
  EXPECT_TRUE(IsGone(At("out1/gone.txt"))) << "the old snapshot was not read";
  const std::string first = agent_.DataDir() + "/a%2Eb.c.GroupSnapshot";
  const std::string second = agent_.DataDir() + "/a.b%2Ec.GroupSnapshot";
  EXPECT_TRUE(testing::WaitFor([&] { return fs::exists(first) && fs::exists(second); }, kDeadline));
  EXPECT_FALSE(fs::exists(legacy));

  // A change of one group leaves the other's file alone.
  Publish("a", "b.c", "two.txt", "two v2\n");
  EXPECT_TRUE(HasContent(At("out2/two.txt"), "two v2\n"));
  Publish("a.b", "c", "one.txt", "one v2\n");
  EXPECT_TRUE(HasContent(At("out1/one.txt"), "one v2\n"));
  EXPECT_EQ(testing::ReadFile(At("out2/two.txt")), "two v2\n");
  EXPECT_NE(testing::ReadFile(first).find("one.txt"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(first).find("two.txt"), std::string::npos);
  StopAgentAndCheckLogs();
}

TEST_F(AgentSecureTest, ATlsKeyOthersMayReadIsPointedOutAtStartUp) {
  // Only the key's mode matters here: the files need not hold real certificates.
  for (const char* name : {"ca.pem", "client.pem", "client.key"}) testing::WriteFile(At(name), "-\n");
  fs::permissions(At("client.key"), fs::perms(0644));
  agent_process_.emplace(agent_.Command({"-config-addresses", "127.0.0.1:1", "-discover-addresses", "127.0.0.1:1",
                                         "-tls-ca-file", At("ca.pem"), "-tls-cert-file", At("client.pem"),
                                         "-tls-key-file", At("client.key"), "-config-files", "ns#app#x.txt"}),
                         agent_.RunDir(), agent_.OutDir());
  EXPECT_TRUE(LogShows("TLS key file " + At("client.key") + " is open to others (mode 0644)"));
  EXPECT_NE(agent_.Log().find("WARN"), std::string::npos);
  agent_process_->Signal(SIGTERM);
  agent_process_->Wait(kDeadline);
}

// The agent's own flags beside the centre's addresses, in a process of its own.
class AgentSettingsTest : public AgentSecureTest {
 protected:
  std::vector<std::string> Centre() const {
    return {"-config-addresses", centre_->config_address(), "-discover-addresses", centre_->discovery_address()};
  }
  void Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args = agent_.Command(std::move(args));
    if (!env.empty()) {
      // Through env(1): the fixture's processes inherit the test's environment otherwise.
      std::vector<std::string> with{"/usr/bin/env"};
      with.insert(with.end(), env.begin(), env.end());
      args.insert(args.begin(), with.begin(), with.end());
    }
    agent_process_.emplace(args, agent_.RunDir(), agent_.OutDir());
  }
  std::string Output() const { return agent_process_->Stdout() + agent_process_->Stderr(); }
};

TEST_F(AgentSettingsTest, TheTokenComesFromAFileOrTheEnvironmentAndNeverShows) {
  Settings("ns", "app", {"a.txt"});
  Publish("ns", "app", "a.txt", "a v1\n");
  StartCentre();
  // A folded token in the settings file: lower in precedence, and neither half may show.
  agent_.WriteSettings(
      "bootstrap:\n  serverConnector:\n    config:\n      token: >-\n        wrong-half-one\n"
      "        wrong-half-two\n");
  testing::WriteFile(At("token"), std::string(kToken) + "\n");
  fs::permissions(At("token"), fs::perms(0644));

  std::vector<std::string> args = Centre();
  args.insert(args.end(), {"-config-token-file", At("token"), "-config-files", "ns#app#a.txt"});
  Run(args);
  EXPECT_TRUE(HasContent(Out("ns", "app", "a.txt"), "a v1\n")) << Output() << agent_.Log().substr(0, 4000);
  EXPECT_TRUE(LogShows("token file " + At("token") + " is open to others (mode 0644)"));
  EXPECT_NE(agent_process_->Stdout().find("token: ******"), std::string::npos) << agent_process_->Stdout();
  StopAgentAndCheckLogs();
  EXPECT_EQ(agent_.AllLogs().find("wrong-half"), std::string::npos);

  // The environment serves as well, and wins over the settings file.
  Publish("ns", "app", "a.txt", "a v2\n");
  args = Centre();
  args.insert(args.end(), {"-config-files", "ns#app#a.txt", "-once"});
  Run(args, {std::string("CORVANE_TOKEN=") + kToken});
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0) << Output();
  EXPECT_EQ(testing::ReadFile(Out("ns", "app", "a.txt")), "a v2\n");
  EXPECT_EQ(agent_.AllLogs().find(kToken), std::string::npos);
}

// What the agent takes orders from must be as well guarded as the agent.
TEST_F(AgentSettingsTest, ASettingsFileOrDataDirectoryOthersMayChangeIsRefused) {
  const std::string settings = agent_.RunDir() + "/../config/corvane-config-agent.yaml";
  const std::string settings_path = fs::weakly_canonical(settings).string();
  const std::string data = agent_.DataDir();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refused;  // the start of the refusal
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"settings file writable by others", [&] { fs::permissions(settings_path, fs::perms(0666)); },
       "refusing the settings file " + settings_path + ": it is writable by group or others (mode 0666)", false},
      {"settings file of another user", [&] { ASSERT_EQ(::chown(settings_path.c_str(), kNobody, kNogroup), 0); },
       "refusing the settings file " + settings_path + ": it belongs to uid 65534", true},
      {"data directory writable by its group", [&] { fs::permissions(data, fs::perms(0770)); },
       "refusing the data directory " + data + "/: it is writable by group or others (mode 0770)", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.needs_root && ::geteuid() != 0) continue;
    agent_.WriteSettings("config:\n  files: [\"ns#app#a.txt\"]\n");
    fs::permissions(settings_path, fs::perms(0600));
    ASSERT_EQ(::chown(settings_path.c_str(), ::geteuid(), ::getegid()), 0);
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0700));
    tc.arrange();
    Run({"-config-addresses", "127.0.0.1:1"});
    EXPECT_EQ(agent_process_->Wait(kDeadline), 1);
    EXPECT_NE(agent_process_->Stderr().find(tc.refused), std::string::npos) << agent_process_->Stderr();
    EXPECT_EQ(agent_process_->Stdout().find("corvane agent config:"), std::string::npos) << "read before refusing";
  }
}

// Who can publish a release can do what the policy lets them, and no more.
TEST_F(AgentSettingsTest, ReleasesOutsideTheLocalPolicyAreRefusedWhole) {
  fs::create_directories(At("allowed"));
  fs::create_directories(At("other"));
  fs::create_directories(At("out"));  // where the post commands write
  // root's own link inside the allowed directory: followed by writes, but it leads out.
  fs::create_directory_symlink(At("other"), At("allowed/escape"));
  const auto post = [&](const std::string& name) { return "echo " + name + " >> " + PostLog(); };
  testing::ReplaceFile(Tree("ns", "pol", ".corvane.yaml"),
                       "in.conf:\n  path: " + At("allowed/sub") + "\n  postCmd: '" + post("in.conf") + "'\n" +
                           "out.conf:\n  path: " + At("other") + "\n  postCmd: '" + post("out.conf") + "'\n" +
                           "cmd.conf:\n  path: " + At("allowed") + "\n  postCmd: '" + post("cmd.conf") + "; touch " +
                           At("pwned") + "'\n" + "escape.conf:\n  path: " + At("allowed/escape") + "\n");
  for (const char* name : {"in.conf", "out.conf", "cmd.conf", "escape.conf"}) {
    Publish("ns", "pol", name, std::string(name) + " v1\n");
  }
  agent_.WriteSettings("policy:\n  allowedPaths: [\"" + At("allowed") + "\"]\n  postCommands: [\"" + post("in.conf") +
                       "\", \"" + post("out.conf") + "\"]\n");
  StartCentre();

  // -once mirrors what the policy allows, names what it refused and ends with 1.
  std::vector<std::string> args = Centre();
  args.insert(args.end(), {"-config-token", kToken, "-config-groups", "ns#pol", "-once"});
  Run(args);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 1) << Output();
  for (const char* name : {"out.conf", "cmd.conf", "escape.conf"}) {
    EXPECT_NE(agent_process_->Stderr().find(std::string("ns#pol#") + name), std::string::npos) << Output();
  }
  EXPECT_EQ(testing::ReadFile(At("allowed/sub/in.conf")), "in.conf v1\n");
  fs::remove(At("allowed/sub/in.conf"));

  args = Centre();
  args.insert(args.end(), {"-config-token", kToken, "-config-groups", "ns#pol"});
  Run(args);
  EXPECT_TRUE(HasContent(At("allowed/sub/in.conf"), "in.conf v1\n"));
  EXPECT_TRUE(PostRunsReach("in.conf", 2));
  EXPECT_TRUE(
      LogShows("release of ns#pol#out.conf refused by the local policy, nothing written and no command run: "
               "policy.allowedPaths: " +
               At("other/out.conf")));
  EXPECT_TRUE(
      LogShows("release of ns#pol#cmd.conf refused by the local policy, nothing written and no command run: "
               "policy.postCommands: \"" +
               post("cmd.conf") + "; touch " + At("pwned") + "\" is not one of"));
  EXPECT_TRUE(LogShows("release of ns#pol#escape.conf refused by the local policy"));
  EXPECT_FALSE(fs::exists(At("other/out.conf")));
  EXPECT_FALSE(fs::exists(At("other/escape.conf")));
  EXPECT_FALSE(fs::exists(At("allowed/cmd.conf")));
  EXPECT_FALSE(fs::exists(At("pwned")));
  EXPECT_EQ(PostRuns("out.conf") + PostRuns("cmd.conf"), 0);
  for (const auto& entry : fs::directory_iterator(agent_.DataDir())) {
    EXPECT_NE(entry.path().filename().string().rfind("sourceFile", 0), 0u) << entry.path() << " left behind";
  }
  StopAgentAndCheckLogs();
}

TEST_F(AgentSettingsTest, PlaintextToAnotherHostIsWarnedAboutAndRequireTlsRefusesIt) {
  // 192.0.2.0/24 is never routed: nothing here waits for an answer from it.
  const std::vector<std::string> args = {"-config-addresses", "192.0.2.10:8093,127.0.0.1:1", "-config-files",
                                         "ns#app#a.txt"};
  Run(args);
  EXPECT_TRUE(LogShows("192.0.2.10:8093 is reached without TLS"));
  EXPECT_TRUE(LogShows("192.0.2.10:8091 is reached without TLS"));
  EXPECT_EQ(agent_.Log().find("127.0.0.1:1 is reached without TLS"), std::string::npos);
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);

  agent_.WriteSettings("bootstrap:\n  serverConnector:\n    requireTls: true\n");
  Run(args);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 1);
  EXPECT_TRUE(
      LogShows("requireTls is set but these addresses would be reached without TLS: "
               "[192.0.2.10:8093 192.0.2.10:8091]"));
}

}  // namespace
}  // namespace corvane
