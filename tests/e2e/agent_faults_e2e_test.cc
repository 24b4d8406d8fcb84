// The agent under an operator's bad day, as real processes against the
// development centre: releases that end while the agent is down, releases
// emptied, targets that cannot be written, torn snapshots, a refused token.
// The host must end up in step with the centre, or say why it is not.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_e2e_fixture.h"
#include "support/fake_config_centre.h"

namespace corvane {
namespace {

using namespace agent_e2e;  // NOLINT(google-build-using-namespace): the fixture these tests run on

class AgentFaultsTest : public AgentE2ETest {
 protected:
  void StopAgent() {
    agent_process_->Signal(SIGTERM);
    ASSERT_EQ(agent_process_->Wait(kDeadline), 0);
  }

  // Whether the agent's log shows `text` after its first `since` bytes.
  ::testing::AssertionResult LogShows(const std::string& text, std::size_t since = 0,
                                      std::chrono::milliseconds deadline = kDeadline) const {
    if (testing::WaitFor([&] { return agent_.Log().find(text, since) != std::string::npos; }, deadline)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the agent never logged \"" << text << "\"";
  }

  // Staging and temporary files the agent's writes left in its data directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(agent_.DataDir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("sourceFile", 0) == 0 || name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
  }
};

// An empty release is a 0-byte file in both modes; only a release that ended removes the local copy.
TEST_F(AgentFaultsTest, EmptyReleaseIsAnEmptyFileInBothModes) {
  Settings("ns1", "app", {"list.txt"});
  Publish("ns1", "app", "list.txt", "v1\n");
  Settings("ns1", "grp", {"member.txt"});
  Publish("ns1", "grp", "member.txt", "v1\n");
  StartCentre();
  StartAgent("ns1#app#list.txt", "ns1#grp");
  ASSERT_TRUE(HasContent(Out("ns1", "app", "list.txt"), "v1\n"));
  ASSERT_TRUE(HasContent(Out("ns1", "grp", "member.txt"), "v1\n"));

  Publish("ns1", "app", "list.txt", "");
  Publish("ns1", "grp", "member.txt", "");
  EXPECT_TRUE(HasContent(Out("ns1", "app", "list.txt"), ""));
  EXPECT_TRUE(HasContent(Out("ns1", "grp", "member.txt"), ""));
  EXPECT_TRUE(PostRunsReach("list.txt", 2));
  EXPECT_TRUE(fs::exists(FileSnapshot("ns1", "app", "list.txt")));

  Publish("ns1", "app", "list.txt", "v3\n");
  EXPECT_TRUE(HasContent(Out("ns1", "app", "list.txt"), "v3\n"));
  StopAgentAndCheckLogs();
}

// Releases that ended while the agent was down leave the host at its next
// start; a centre that cannot be reached at that start deletes nothing.
TEST_F(AgentFaultsTest, ReleasesEndedWhileTheAgentWasDownAreDeletedAtStart) {
  Settings("ns1", "app", {"kept.txt", "ended.txt", "conf/db.ini"});
  Settings("ns1", "grp", {"stays.txt", "leaves.txt"});
  for (const char* name : {"kept.txt", "ended.txt", "conf/db.ini"}) Publish("ns1", "app", name, "v1\n");
  for (const char* name : {"stays.txt", "leaves.txt"}) Publish("ns1", "grp", name, "v1\n");
  StartCentre();
  const std::string files = "ns1#app#kept.txt,ns1#app#ended.txt,ns1#app#conf/db.ini";
  StartAgent(files, "ns1#grp");
  for (const char* name : {"kept.txt", "ended.txt", "conf/db.ini"}) {
    ASSERT_TRUE(HasContent(Out("ns1", "app", name), "v1\n"));
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(FileSnapshot("ns1", "app", name)); }, kDeadline));
  }
  ASSERT_TRUE(HasContent(Out("ns1", "grp", "leaves.txt"), "v1\n"));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(GroupSnapshot("ns1", "grp")).find("leaves.txt") != std::string::npos; },
      kDeadline));
  StopAgent();

  // First the centre is down too: nothing is known, so nothing goes.
  const std::string config_address = centre_->config_address();
  const std::string discovery_address = centre_->discovery_address();
  centre_.reset();
  fs::remove_all(root_ / "centre-out");  // the next centre announces its own ports there
  Unpublish("ns1", "app", "ended.txt");
  Unpublish("ns1", "grp", "leaves.txt");
  const std::size_t since = agent_.Log().size();
  StartAgentAt(config_address, discovery_address, "ns1#app#ended.txt", "ns1#grp");
  EXPECT_TRUE(LogShows("config file ns1#app#ended.txt could not be fetched: ", since, 60s));
  EXPECT_TRUE(LogShows("\tcreate snapshot success", since, 60s)) << "the group's first pass ends";
  StopAgent();
  EXPECT_NE(testing::ReadFile(GroupSnapshot("ns1", "grp")).find("leaves.txt"), std::string::npos)
      << "what the group held is still remembered";
  EXPECT_TRUE(fs::exists(Out("ns1", "app", "ended.txt")));
  EXPECT_TRUE(fs::exists(Out("ns1", "grp", "leaves.txt")));

  StartCentre();
  const std::size_t restarted = agent_.Log().size();
  StartAgent(files, "ns1#grp");
  EXPECT_TRUE(IsGone(Out("ns1", "app", "ended.txt"))) << agent_.Log().substr(restarted, 6000);
  EXPECT_TRUE(IsGone(FileSnapshot("ns1", "app", "ended.txt")));
  EXPECT_TRUE(IsGone(Out("ns1", "grp", "leaves.txt")));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(GroupSnapshot("ns1", "grp")).find("leaves.txt") == std::string::npos; },
      kDeadline));
  EXPECT_EQ(testing::ReadFile(Out("ns1", "app", "kept.txt")), "v1\n");
  EXPECT_EQ(testing::ReadFile(Out("ns1", "app", "conf/db.ini")), "v1\n");
  EXPECT_EQ(testing::ReadFile(Out("ns1", "grp", "stays.txt")), "v1\n");
  StopAgentAndCheckLogs();
}

// A write that fails (here: the target's directory is a regular file) is
// tried again until it lands, in both modes, and leaves no staging file;
// staging files of an earlier, killed run are cleaned at start.
TEST_F(AgentFaultsTest, FailedWritesAreRetriedUntilTheyLand) {
  const std::string blocked = root_ / "out/blocked";
  testing::WriteFile(blocked, "a regular file where the agent wants a directory");
  for (const char* group : {"app", "grp"}) {
    testing::ReplaceFile(Tree("ns1", group, ".corvane.yaml"), "f.txt:\n  path: " + blocked + "/" + group + "\n");
    Publish("ns1", group, "f.txt", std::string(group) + " v1\n");
  }
  // Left by a run that was killed mid-write: its process is gone.
  pid_t gone = 4'000'000;
  while (::kill(gone, 0) == 0 || errno != ESRCH) --gone;
  const std::string stale = agent_.DataDir() + "/sourceFile.1700000000." + std::to_string(gone) + "-1";
  testing::WriteFile(stale, "half a release");

  StartCentre();
  StartAgent("ns1#app#f.txt", "ns1#grp");
  EXPECT_TRUE(LogShows("write of ns1#app#f.txt failed; trying again in 1000 ms"));
  EXPECT_TRUE(LogShows("group ns1#grp: not every file landed; trying again in 1000 ms"));
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();

  fs::remove(blocked);
  EXPECT_TRUE(HasContent(blocked + "/app/f.txt", "app v1\n"));
  EXPECT_TRUE(HasContent(blocked + "/grp/f.txt", "grp v1\n"));
  EXPECT_TRUE(testing::WaitFor([&] { return fs::exists(FileSnapshot("ns1", "app", "f.txt")); }, kDeadline));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(GroupSnapshot("ns1", "grp")).find("f.txt") != std::string::npos; }, kDeadline));
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
  StopAgentAndCheckLogs();
}

// A snapshot that cannot be read says nothing about the local copy: the
// deletion it would have guided is reported, and the copy is kept.
TEST_F(AgentFaultsTest, AnUnreadableSnapshotNeverCountsAsNoFile) {
  Settings("ns1", "app", {"a.txt"});
  Publish("ns1", "app", "a.txt", "v1\n");
  StartCentre();
  StartAgent("ns1#app#a.txt", "");
  ASSERT_TRUE(HasContent(Out("ns1", "app", "a.txt"), "v1\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(FileSnapshot("ns1", "app", "a.txt")); }, kDeadline));
  testing::ReplaceFile(FileSnapshot("ns1", "app", "a.txt"), "{\"Namespace\":\"ns1\",\"Gro");
  Unpublish("ns1", "app", "a.txt");
  EXPECT_TRUE(
      LogShows("the release of ns1#app#a.txt is gone but its file snapshot cannot be read; the local copy is kept"));
  EXPECT_TRUE(fs::exists(Out("ns1", "app", "a.txt")));
  StopAgentAndCheckLogs();
}

// "filePath is not exit" says why: here the centre refuses the token.
TEST_F(AgentFaultsTest, AnUnwrittenFileNamesTheCause) {
  Settings("ns1", "app", {"a.txt"});
  Publish("ns1", "app", "a.txt", "v1\n");
  StartCentre();
  agent_token_ = "not-the-token";
  StartAgent("ns1#app#a.txt", "");
  EXPECT_TRUE(LogShows("filePath is not exit: "));
  EXPECT_TRUE(LogShows("config file ns1#app#a.txt could not be fetched: "));
  StopAgent();
  const std::string log = agent_.Log();
  const auto cause = log.find("config file ns1#app#a.txt could not be fetched: ");
  ASSERT_NE(cause, std::string::npos);
  std::printf("[ cause ] %s\n", log.substr(cause, log.find('\n', cause) - cause).c_str());
  EXPECT_GT(cause, log.find("filePath is not exit: ")) << "the cause follows the line it explains";
}

// A group listing that names files outside the release's directory: those are
// skipped and logged, the others (sub-directories included) are written, and
// nothing lands outside the release path or the data directory.
TEST_F(AgentFaultsTest, GroupFilesNamedOutOfTheirDirectoryAreSkipped) {
  using testing::FakeConfigCentre;
  FakeConfigCentre centre;
  const std::string out = root_ / "out/deep/release";
  for (const char* name : {"../../escape.txt", "/abs.txt", "conf/db.ini", "plain.txt"}) {
    auto file = FakeConfigCentre::File("ns1", "grp", name, std::string("content of ") + name, 1);
    file.mutable_persistent()->set_path(out);
    centre.Release(file);
  }
  agent_process_.emplace(agent_.Command({"-config-addresses", centre.Address(), "-discover-addresses", "127.0.0.1:1",
                                         "-disable-event-report", "-config-groups", "ns1#grp"}),
                         agent_.RunDir(), agent_.OutDir());
  EXPECT_TRUE(HasContent(out + "/conf/db.ini", "content of conf/db.ini"));
  EXPECT_TRUE(HasContent(out + "/plain.txt", "content of plain.txt"));
  EXPECT_TRUE(
      LogShows("group file ns1#grp#../../escape.txt skipped: a name must not start with \"/\" or contain \"..\""));
  EXPECT_TRUE(LogShows("group file ns1#grp#/abs.txt skipped"));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(GroupSnapshot("ns1", "grp")).find("plain.txt") != std::string::npos; },
      kDeadline));
  StopAgent();
  EXPECT_FALSE(fs::exists(root_ / "out/escape.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  const std::string snapshot = testing::ReadFile(GroupSnapshot("ns1", "grp"));
  EXPECT_EQ(snapshot.find("escape.txt"), std::string::npos);
  EXPECT_EQ(snapshot.find("abs.txt"), std::string::npos);
}

// The client library's cache cannot be written (here a file stands where its
// directory was; root can write anywhere else): releases still reach disk, the
// agent log says so once, and once more when the cache takes writes again.
TEST_F(AgentFaultsTest, AnUnwritableCacheHoldsUpNoRelease) {
  std::vector<std::string> names;
  std::string listed;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    listed += (listed.empty() ? "" : ",") + std::string("ns1#app#") + names.back();
  }
  Settings("ns1", "app", names);
  for (const auto& name : names) Publish("ns1", "app", name, name + " v1\n");
  StartCentre();
  StartAgent(listed, "");
  for (const auto& name : names) ASSERT_TRUE(HasContent(Out("ns1", "app", name), name + " v1\n"));

  const std::string cache = agent_.RunDir() + "/corvane/backup";
  ASSERT_TRUE(fs::is_directory(cache));
  fs::rename(cache, cache + ".away");
  testing::WriteFile(cache, "not a directory\n");
  for (const auto& name : names) Publish("ns1", "app", name, name + " v2\n");
  for (const auto& name : names) EXPECT_TRUE(HasContent(Out("ns1", "app", name), name + " v2\n"));
  EXPECT_TRUE(LogShows("client cache unwritable, releases are not cached"));

  fs::remove(cache);
  fs::rename(cache + ".away", cache);
  EXPECT_TRUE(LogShows("client cache writable again"));
  const std::string log = agent_.Log();
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("client cache unwritable"), 1u);
  EXPECT_EQ(count("client cache writable again"), 1u);
  StopAgent();
}

}  // namespace
}  // namespace corvane
