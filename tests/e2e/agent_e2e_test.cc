// The agent and the development centre as real processes on loopback: files
// written into the centre's tree must show up on the agent's disk, follow
// their changes and leave with their releases.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_e2e_fixture.h"

namespace corvane {
namespace {

using namespace agent_e2e;  // NOLINT(google-build-using-namespace): the fixture these tests run on

TEST_F(AgentE2ETest, FileListMirrorsFollowsAndDropsFiles) {
  const std::string plain = std::string("plain=") + kMarker + "\n";
  const std::string chinese = std::string("中文=") + kMarker + "\n";
  const std::string secret = std::string("password=") + kMarker + "\n";
  Settings("ns1", "app", {"plain.txt", "gbk.txt", "secret.txt"},
           {{"gbk.txt", "  encoding: GBK\n"}, {"secret.txt", "  encrypted: true\n"}});
  Publish("ns1", "app", "plain.txt", plain);
  Publish("ns1", "app", "gbk.txt", chinese);
  Publish("ns1", "app", "secret.txt", secret);
  StartCentre();
  StartAgent("ns1#app#plain.txt,ns1#app#gbk.txt,ns1#app#secret.txt", "");

  // First mirror: UTF-8 as served, GBK converted, the encrypted file decrypted.
  EXPECT_TRUE(HasContent(Out("ns1", "app", "plain.txt"), plain));
  EXPECT_TRUE(HasContent(Out("ns1", "app", "gbk.txt"), std::string("\xD6\xD0\xCE\xC4=") + kMarker + "\n"));
  EXPECT_TRUE(HasContent(Out("ns1", "app", "secret.txt"), secret));
  for (const char* name : {"plain.txt", "gbk.txt", "secret.txt"}) {
    EXPECT_TRUE(PostRunsReach(name, 1));
    EXPECT_TRUE(testing::WaitFor([&] { return fs::exists(FileSnapshot("ns1", "app", name)); }, kDeadline)) << name;
  }

  // A change reaches the disk and runs the post command again.
  const std::string changed = std::string("plain=") + kMarker + "-v2\n";
  Publish("ns1", "app", "plain.txt", changed);
  EXPECT_TRUE(HasContent(Out("ns1", "app", "plain.txt"), changed));
  EXPECT_TRUE(PostRunsReach("plain.txt", 2));

  // An ended release takes the local copy and its snapshot away; an empty one is an empty file.
  Publish("ns1", "app", "gbk.txt", "");
  Unpublish("ns1", "app", "secret.txt");
  EXPECT_TRUE(IsGone(Out("ns1", "app", "secret.txt")));
  EXPECT_TRUE(IsGone(FileSnapshot("ns1", "app", "secret.txt")));
  EXPECT_TRUE(HasContent(Out("ns1", "app", "gbk.txt"), ""));
  EXPECT_EQ(testing::ReadFile(Out("ns1", "app", "plain.txt")), changed);
  EXPECT_TRUE(fs::exists(FileSnapshot("ns1", "app", "plain.txt")));

  StopAgentAndCheckLogs();
}

// The events the centre's gateway has received so far, oldest first (the
// gateway of a centre with a token lists them only to a reader with it).
nlohmann::ordered_json GatewayEvents(const std::string& address) {
  httplib::Client client("http://" + address);
  auto answer = client.Get("/corvane/client/events", httplib::Headers{{"X-Corvane-Token", kToken}});
  if (!answer || answer->status != 200) return nlohmann::ordered_json::array();
  auto body = nlohmann::ordered_json::parse(answer->body, nullptr, false);
  if (body.is_discarded() || !body.contains("Batch")) return nlohmann::ordered_json::array();
  return body["Batch"];
}

TEST_F(AgentE2ETest, EventsOfEachReleaseReachTheGatewayFoundByDiscovery) {
  Settings("ns1", "app", {"plain.txt"});
  Publish("ns1", "app", "plain.txt", std::string("plain=") + kMarker + "\n");
  // A centre that checks the token on every service: discovery, and with it the gateway's
  // look-up and the client report, works only when the agent sends its token there too.
  StartCentre();
  // Default settings: event reporting on and no gateway address, so the agent must discover it.
  StartAgent("ns1#app#plain.txt", "");
  ASSERT_TRUE(HasContent(Out("ns1", "app", "plain.txt"), std::string("plain=") + kMarker + "\n"));
  const std::string changed = std::string("plain=") + kMarker + "-v2\n";
  Publish("ns1", "app", "plain.txt", changed);
  ASSERT_TRUE(HasContent(Out("ns1", "app", "plain.txt"), changed));

  nlohmann::ordered_json events;
  ASSERT_TRUE(
      testing::WaitFor([&] { return (events = GatewayEvents(centre_->event_address())).size() >= 2; }, kDeadline))
      << events.dump() << "\n"
      << [&] {
           std::string lines;
           std::istringstream all(agent_.AllLogs());
           for (std::string line; std::getline(all, line);) {
             if (line.find("Pushgateway") != std::string::npos || line.find("discover") != std::string::npos) {
               lines += line.substr(0, 300) + "\n";
             }
           }
           return lines;
         }();
  const std::vector<std::string> keys = {"event_name",   "event_time",       "client_id",
                                         "client_ip",    "client_type",      "namespace",
                                         "config_group", "config_file_name", "config_file_version"};
  std::vector<std::string> versions;
  for (const auto& event : events) {
    std::vector<std::string> seen;
    for (const auto& item : event.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(event["event_name"], "ConfigUpdated");
    EXPECT_EQ(event["client_type"], "agent");
    EXPECT_EQ(event["config_file_name"], "plain.txt");
    EXPECT_FALSE(event["client_id"].get<std::string>().empty());
    versions.push_back(event["config_file_version"].get<std::string>());
  }
  EXPECT_NE(versions.front(), versions.back());  // one event per release

  StopAgentAndCheckLogs();
  const std::string logs = agent_.AllLogs();
  for (const char* warning : {"not found target event server addr", "report client info:", "fail to reportClient",
                              "fail to create stream for service"}) {
    EXPECT_EQ(logs.find(warning), std::string::npos) << warning;
  }
  // The discovery stream carried the token header: the centre refused nothing.
  const std::string centre_log = centre_->process().Stdout() + centre_->process().Stderr();
  EXPECT_EQ(centre_log.find("without the right x-corvane-token"), std::string::npos) << centre_log.substr(0, 2000);
  EXPECT_EQ(centre_log.find("refused"), std::string::npos) << centre_log.substr(0, 2000);
}

// A centre that goes away while the agent runs and comes back: the group's and
// the listed file's pulls go as soon as the channel is ready again, not after
// their grown pauses. The delay is printed; its target is a figure, not a check.
TEST_F(AgentE2ETest, AfterAnOutageFilesCatchUpOnceTheCentreIsBack) {
  Settings("ns1", "app", {"single.txt"});
  Publish("ns1", "app", "single.txt", "single v1\n");
  Settings("ns1", "grp", {"member.txt"});
  Publish("ns1", "grp", "member.txt", "member v1\n");
  const testing::DevCentreFlags flags = FlagsOnFixedPorts();
  StartCentre(flags);
  StartAgent("ns1#app#single.txt", "ns1#grp");
  ASSERT_TRUE(HasContent(Out("ns1", "grp", "member.txt"), "member v1\n"));
  ASSERT_TRUE(HasContent(Out("ns1", "app", "single.txt"), "single v1\n"));

  centre_.reset();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return agent_.Log().find("configuration centre unreachable") != std::string::npos; }, kDeadline));
  // Long enough for the group's pauses to grow past a few seconds.
  std::this_thread::sleep_for(8s);
  Publish("ns1", "grp", "member.txt", "member v2\n");
  Publish("ns1", "app", "single.txt", "single v2\n");
  StartCentre(flags);
  const auto up = std::chrono::steady_clock::now();
  EXPECT_TRUE(HasContent(Out("ns1", "grp", "member.txt"), "member v2\n", 45s));
  EXPECT_TRUE(HasContent(Out("ns1", "app", "single.txt"), "single v2\n", 45s));
  std::printf("[ outage ] files in step %.1f s after the centre came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());
  StopAgentAndCheckLogs();
}

TEST_F(AgentE2ETest, GroupAddsRewritesKeepsAndRemovesFiles) {
  auto name_and_marker = [](const std::string& name) { return name + "=" + kMarker; };
  auto text = [&](const std::string& name, const std::string& version) {
    return name_and_marker(name) + "-" + version + "\n";
  };
  Settings("ns1", "grp", {"keep.txt", "change.txt", "gone.txt", "added.txt"});
  for (const char* name : {"keep.txt", "change.txt", "gone.txt"}) Publish("ns1", "grp", name, text(name, "v1"));
  StartCentre();
  StartAgent("", "ns1#grp");

  for (const char* name : {"keep.txt", "change.txt", "gone.txt"}) {
    EXPECT_TRUE(HasContent(Out("ns1", "grp", name), text(name, "v1")));
    EXPECT_TRUE(PostRunsReach(name, 1));
  }
  const Identity kept = IdentityOf(Out("ns1", "grp", "keep.txt"));

  Publish("ns1", "grp", "added.txt", text("added.txt", "v1"));
  Publish("ns1", "grp", "change.txt", text("change.txt", "v2"));
  Unpublish("ns1", "grp", "gone.txt");
  EXPECT_TRUE(HasContent(Out("ns1", "grp", "added.txt"), text("added.txt", "v1")));
  EXPECT_TRUE(HasContent(Out("ns1", "grp", "change.txt"), text("change.txt", "v2")));
  EXPECT_TRUE(IsGone(Out("ns1", "grp", "gone.txt")));
  // The snapshot is written once a change has been dealt with in full.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        const std::string snapshot = testing::ReadFile(GroupSnapshot("ns1", "grp"));
        return snapshot.find("\"added.txt\"") != std::string::npos &&
               snapshot.find("\"gone.txt\"") == std::string::npos &&
               snapshot.find(name_and_marker("change.txt") + "-v2") != std::string::npos;
      },
      kDeadline))
      << testing::ReadFile(GroupSnapshot("ns1", "grp"));
  EXPECT_TRUE(PostRunsReach("added.txt", 1));
  EXPECT_TRUE(PostRunsReach("change.txt", 2));

  // The unchanged file was neither rewritten nor handed to its post command again.
  EXPECT_EQ(IdentityOf(Out("ns1", "grp", "keep.txt")), kept);
  EXPECT_EQ(testing::ReadFile(Out("ns1", "grp", "keep.txt")), text("keep.txt", "v1"));
  EXPECT_EQ(PostRuns("keep.txt"), 1);

  StopAgentAndCheckLogs();
}

// Every change of a group file must land, not only the first one after start.
TEST_F(AgentE2ETest, GroupFileFollowsEveryChange) {
  Settings("ns1", "grp", {"app.txt"});
  Publish("ns1", "grp", "app.txt", "v1\n");
  StartCentre();
  StartAgent("", "ns1#grp");
  ASSERT_TRUE(HasContent(Out("ns1", "grp", "app.txt"), "v1\n"));
  for (const char* version : {"v2\n", "v3\n", "v4\n"}) {
    Publish("ns1", "grp", "app.txt", version);
    EXPECT_TRUE(HasContent(Out("ns1", "grp", "app.txt"), version));
  }
  StopAgentAndCheckLogs();
}

TEST_F(AgentE2ETest, GroupsOfOneNameInTwoNamespacesKeepApart) {
  for (const char* ns : {"ns1", "ns2"}) {
    const std::string own = ns == std::string("ns1") ? "only1.txt" : "only2.txt";
    Settings(ns, "shared", {"common.txt", own});
    Publish(ns, "shared", "common.txt", std::string(ns) + " common\n");
    Publish(ns, "shared", own, std::string(ns) + " own\n");
  }
  StartCentre();
  StartAgent("", "ns1#shared,ns2#shared");
  for (const char* ns : {"ns1", "ns2"}) {
    EXPECT_TRUE(HasContent(Out(ns, "shared", "common.txt"), std::string(ns) + " common\n"));
  }
  ASSERT_TRUE(HasContent(Out("ns1", "shared", "only1.txt"), "ns1 own\n"));
  ASSERT_TRUE(HasContent(Out("ns2", "shared", "only2.txt"), "ns2 own\n"));

  // Each direction once: whichever group's record could stand in for the other's, one of them shows it.
  Unpublish("ns1", "shared", "common.txt");
  EXPECT_TRUE(IsGone(Out("ns1", "shared", "common.txt")));
  Unpublish("ns2", "shared", "only2.txt");
  EXPECT_TRUE(IsGone(Out("ns2", "shared", "only2.txt")));
  EXPECT_EQ(testing::ReadFile(Out("ns2", "shared", "common.txt")), "ns2 common\n");
  EXPECT_EQ(testing::ReadFile(Out("ns1", "shared", "only1.txt")), "ns1 own\n");
  StopAgentAndCheckLogs();
}

// The centre is down when the agent starts and comes up on ports picked in
// advance; the first pulls retry (1 + 2 + 4 s), after which long polling and
// the group synchronisation carry on. Either way the files must arrive.
struct LateStart {
  const char* name;
  const char* agent_log_line;   // the centre starts once the agent logged this...
  const char* client_log_line;  // ...or its client library this
};

void PrintTo(const LateStart& when, std::ostream* out) { *out << when.name; }

class AgentLateCentreTest : public AgentE2ETest, public ::testing::WithParamInterface<LateStart> {
 protected:
  std::string ClientLog() const { return testing::ReadFile(agent_.RunDir() + "/corvane/log/base/corvane.log"); }
};

TEST_P(AgentLateCentreTest, MirrorsOnceTheCentreIsUp) {
  Settings("ns1", "app", {"single.txt"});
  Publish("ns1", "app", "single.txt", "single v1\n");
  Settings("ns1", "grp", {"member.txt"});
  Publish("ns1", "grp", "member.txt", "member v1\n");
  const testing::DevCentreFlags flags = FlagsOnFixedPorts();
  StartAgentAt("127.0.0.1:" + std::to_string(flags.config_port), "127.0.0.1:" + std::to_string(flags.discovery_port),
               "ns1#app#single.txt", "ns1#grp");

  const LateStart& when = GetParam();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return (when.agent_log_line && agent_.Log().find(when.agent_log_line) != std::string::npos) ||
               (when.client_log_line && ClientLog().find(when.client_log_line) != std::string::npos);
      },
      60s));
  EXPECT_FALSE(fs::exists(Out("ns1", "app", "single.txt")));
  StartCentre(flags);
  const auto up = std::chrono::steady_clock::now();
  // A group whose pulls failed before waits longer after each failure (8 s after the first three).
  EXPECT_TRUE(HasContent(Out("ns1", "app", "single.txt"), "single v1\n", 45s));
  EXPECT_TRUE(HasContent(Out("ns1", "grp", "member.txt"), "member v1\n", 45s));
  std::printf("[ %s ] files mirrored %.1f s after the centre came up\n", when.name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());
  StopAgentAndCheckLogs();
}

INSTANTIATE_TEST_SUITE_P(
    CentreDown, AgentLateCentreTest,
    ::testing::Values(
        // Up while the file's first pull still retries.
        LateStart{"DuringTheFirstPulls", nullptr, "[Config] failed to pull config file. retry times = 0"},
        // The group's first listing gave up (its empty snapshot is written): group sync must pick it up.
        LateStart{"AfterTheFirstPullsGaveUp", "\tcreate snapshot success", nullptr},
        // Up during the pause after the group's third failed pull: the first listing still comes back empty
        // and the synchronisation finds the group right after; the agent must not miss that first answer.
        LateStart{"DuringTheLastPauseOfTheGroupPull", nullptr, "[Config][Group] failed to pull. retry times = 2"}),
    [](const ::testing::TestParamInfo<LateStart>& param) { return std::string(param.param.name); });

// ---- scale: threads that do not grow with files or groups ----------------

// Far below one thread per file or per group: the agent's work runs on one
// small executor, whatever it mirrors.
constexpr int kThreadBound = 48;

int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class AgentScaleTest : public AgentE2ETest {
 protected:
  // `count` files named f0..f<count-1> in ns/group, each with its name as content.
  std::vector<std::string> PublishMany(const std::string& ns, const std::string& group, int count) {
    std::vector<std::string> names;
    std::string yaml;
    for (int i = 0; i < count; ++i) {
      names.push_back("f" + std::to_string(i));
      yaml += names.back() + ":\n  path: " + OutDir(ns, group) + "\n";
      Publish(ns, group, names.back(), names.back());
    }
    testing::ReplaceFile(Tree(ns, group, ".corvane.yaml"), yaml);
    return names;
  }

  ::testing::AssertionResult AllMirrored(const std::vector<std::string>& paths) {
    std::size_t done = 0;
    auto all_there = [&] {
      while (done < paths.size() && testing::ReadFile(paths[done]) == fs::path(paths[done]).filename().string()) ++done;
      return done == paths.size();
    };
    if (testing::WaitFor(all_there, 120s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << paths[done] << " was not mirrored (" << done << " of " << paths.size()
                                         << " were)";
  }

  // Settings from the file: a thousand names do not fit one command-line argument.
  void StartAgentWithLists(const std::vector<std::string>& files, const std::vector<std::string>& groups) {
    std::string yaml = "bootstrap:\n  serverConnector:\n    discover:\n      addresses: [\"" +
                       centre_->discovery_address() + "\"]\n    config:\n      addresses: [\"" +
                       centre_->config_address() + "\"]\n      token: \"" + kToken + "\"\nconfig:\n";
    auto list = [](const char* key, const std::vector<std::string>& items) {
      std::string text = items.empty() ? "" : std::string("  ") + key + ":\n";
      for (const auto& item : items) text += "    - \"" + item + "\"\n";
      return text;
    };
    agent_.WriteSettings(yaml + list("files", files) + list("groups", groups));
    agent_process_.emplace(agent_.Command({}), agent_.RunDir(), agent_.OutDir());
  }
};

TEST_F(AgentScaleTest, AThousandListedFilesMirrorWithAFewThreads) {
  const auto names = PublishMany("big", "list", 1000);
  StartCentre();
  std::vector<std::string> files, paths;
  for (const auto& name : names) {
    files.push_back("big#list#" + name);
    paths.push_back(Out("big", "list", name));
  }
  StartAgentWithLists(files, {});
  ASSERT_TRUE(AllMirrored(paths));
  EXPECT_LE(ThreadsOf(agent_process_->pid()), kThreadBound);

  // A burst of changes to one file ends in its last content, and every file still follows.
  for (int i = 1; i <= 20; ++i) Publish("big", "list", "f7", "burst " + std::to_string(i));
  Publish("big", "list", "f999", "last");
  EXPECT_TRUE(HasContent(Out("big", "list", "f7"), "burst 20"));
  EXPECT_TRUE(HasContent(Out("big", "list", "f999"), "last"));
  EXPECT_LE(ThreadsOf(agent_process_->pid()), kThreadBound);
  StopAgentAndCheckLogs();
}

TEST_F(AgentScaleTest, AHundredGroupsMirrorWithAFewThreads) {
  std::vector<std::string> groups, paths;
  for (int g = 0; g < 100; ++g) {
    const std::string group = "g" + std::to_string(g);
    for (const auto& name : PublishMany("many", group, 10)) paths.push_back(Out("many", group, name));
    groups.push_back("many#" + group);
  }
  StartCentre();
  StartAgentWithLists({}, groups);
  ASSERT_TRUE(AllMirrored(paths));
  EXPECT_LE(ThreadsOf(agent_process_->pid()), kThreadBound);
  Publish("many", "g42", "f3", "changed");
  EXPECT_TRUE(HasContent(Out("many", "g42", "f3"), "changed"));
  EXPECT_LE(ThreadsOf(agent_process_->pid()), kThreadBound);
  StopAgentAndCheckLogs();
}

// A post command that hangs holds up neither the next change of its own file
// nor any other file.
TEST_F(AgentE2ETest, AStalledPostCommandHoldsUpNoOtherFile) {
  testing::ReplaceFile(Tree("ns", "app", ".corvane.yaml"), "slow.txt:\n  path: " + OutDir("ns", "app") +
                                                               "\n  postCmd: 'sleep 50'\n" +
                                                               "quick.txt:\n  path: " + OutDir("ns", "app") +
                                                               "\n  postCmd: 'echo quick.txt >> " + PostLog() + "'\n");
  Publish("ns", "app", "slow.txt", "slow 1");
  Publish("ns", "app", "quick.txt", "quick 1");
  StartCentre();
  StartAgent("ns#app#slow.txt,ns#app#quick.txt", "");
  EXPECT_TRUE(HasContent(Out("ns", "app", "slow.txt"), "slow 1"));
  EXPECT_TRUE(HasContent(Out("ns", "app", "quick.txt"), "quick 1"));
  EXPECT_TRUE(PostRunsReach("quick.txt", 1));

  Publish("ns", "app", "slow.txt", "slow 2");
  EXPECT_TRUE(HasContent(Out("ns", "app", "slow.txt"), "slow 2"));
  Publish("ns", "app", "quick.txt", "quick 2");
  EXPECT_TRUE(HasContent(Out("ns", "app", "quick.txt"), "quick 2", 20s));
  EXPECT_TRUE(PostRunsReach("quick.txt", 2));
  StopAgentAndCheckLogs();
}

}  // namespace
}  // namespace corvane
