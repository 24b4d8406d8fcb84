// The agent binary run as a process from an installation laid out like a
// host's: <root>/inst/bin/corvane-config-agent, working directory <root>/work/run.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/agent_installation.h"
#include "support/child_process.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AgentProcessTest : public ::testing::Test {
 protected:
  testing::ChildProcess Start(std::vector<std::string> args) {
    return testing::ChildProcess(installation_.Command(std::move(args)), installation_.RunDir(),
                                 installation_.OutDir());
  }

  std::string Log() const { return installation_.Log(); }

  void WriteSettings(const std::string& yaml) { installation_.WriteSettings(yaml); }

  testing::TempDir root_;
  testing::AgentInstallation installation_{CORVANE_AGENT_BINARY, root_.path()};
};

TEST_F(AgentProcessTest, NoSettingsEndsWithStatusOne) {
  auto agent = Start({});
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_NE(Log().find("\tERROR\tmodel/agent_config.cc:"), std::string::npos);
  EXPECT_NE(Log().find("\tDiscoverAddresses do not exist\n"), std::string::npos);
  EXPECT_NE(agent.Stdout().find("DiscoverAddresses do not exist"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "work/run/logs")) << "the log hangs off the installation, not the working directory";
}

TEST_F(AgentProcessTest, FlagErrorsAndHelp) {
  auto undefined = Start({"-no-such-flag"});
  EXPECT_EQ(undefined.Wait(), 2);
  EXPECT_EQ(undefined.Stderr().rfind("flag provided but not defined: -no-such-flag\nUsage of ", 0), 0u);
  auto help = Start({"-help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("  -config-token string\n    \tcorvane-server token\n"), std::string::npos);
}

TEST_F(AgentProcessTest, RunsUntilStoppedAndNeverShowsTheToken) {
  // A centre that wants the token from the command line, which overrides the settings file's.
  testing::TempDir tree;
  testing::TempDir centre_out;
  testing::WriteFile(tree / "ns/grp/.corvane.yaml", "a.txt:\n  path: " + (root_ / "out") + "\n");
  testing::WriteFile(tree / "ns/grp/a.txt", "a\n");
  testing::DevCentreProcess centre(CORVANE_DEVCENTRE_BINARY, tree.path(), centre_out.path(),
                                   {.token = "cmd-secret-token"});
  ASSERT_TRUE(centre.WaitUntilListening()) << centre.process().Stderr();
  WriteSettings(
      "bootstrap:\n"
      "  serverConnector:\n"
      "    config:\n"
      "      addresses: [\"" +
      centre.config_address() +
      "\"]\n"
      "      token: file-secret-token\n"
      "    discover:\n"
      "      addresses: [\"" +
      centre.discovery_address() +
      "\"]\n"
      "config:\n"
      "  groups: [\"ns#grp\"]\n");

  std::string log;
  for (const auto& [sig, description] : {std::pair{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
    fs::remove_all(root_ / "out");
    auto agent = Start({"-config-files", "ns#grp#a.txt", "-config-token", "cmd-secret-token"});
    // The file arrives by both subscriptions; once the group's snapshot exists, both are set up.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return testing::ReadFile(root_ / "out/a.txt") == "a\n" &&
                 Log().find("\tcreate snapshot success") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << Log();
    agent.Signal(SIGUSR1);
    ASSERT_TRUE(testing::WaitFor(
        [&] { return Log().find("received unknown signal: user defined signal 1") != std::string::npos; }));
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_NE(Log().find(std::string("catch signal(") + description + "), stopping servers..."), std::string::npos);
    log += Log();
    fs::remove(installation_.LogPath());  // the next run starts from an empty log
  }
  for (const std::string& marker :
       {std::string("cmdArgs: AgentConfig {"), std::string("fileArgs: AgentConfig {"),
        std::string("finalArgs: AgentConfig {"), "  DiscoverAddresses: [" + centre.discovery_address() + "]\n",
        std::string("  Token: ******\n")}) {
    EXPECT_NE(log.find(marker), std::string::npos) << marker;
  }
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

// With the centre down the first pulls wait for minutes; a stop signal must not.
TEST_F(AgentProcessTest, AStopSignalDuringStartUpEndsTheAgentAtOnce) {
  WriteSettings(
      "bootstrap:\n"
      "  serverConnector:\n"
      "    config:\n"
      "      addresses: [\"127.0.0.1:1\"]\n"
      "config:\n"
      "  groups: [\"ns#grp\"]\n");
  auto agent = Start({"-config-files", "ns#grp#a.txt"});
  ASSERT_TRUE(testing::WaitFor([&] { return Log().find("finalArgs: AgentConfig {") != std::string::npos; })) << Log();
  agent.Signal(SIGTERM);
  const auto status = agent.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "still starting up after a SIGTERM\n" << Log();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(Log().find("catch signal(terminated), stopping servers..."), std::string::npos) << Log();
}

TEST_F(AgentProcessTest, EchoesTheSettingsFileWithTheTokenMasked) {
  WriteSettings("bootstrap:\n  serverConnector:\n    config:\n      token: file-secret-token\n");
  auto agent = Start({});
  EXPECT_EQ(agent.Wait(), 1);  // no addresses anywhere
  const std::string out = agent.Stdout();
  EXPECT_EQ(out.rfind("corvane agent config:\nbootstrap:\n", 0), 0u);
  EXPECT_NE(out.find("      token: ******\n"), std::string::npos);
  EXPECT_EQ(out.find("file-secret-token"), std::string::npos);
}

// Names that would lead out of the release's directory or the data directory
// are refused before anything is fetched; sub-directories are fine.
TEST_F(AgentProcessTest, NamesLeadingOutOfTheirDirectoryAreRefused) {
  struct Case {
    const char* flag;
    const char* value;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"-config-files", "ns#g#../../escape.txt",
       "File subscribe: ns#g#../../escape.txt invalid: ../../escape.txt must not start with \"/\" or contain \"..\""},
      {"-config-files", "ns#g#/etc/passwd",
       "File subscribe: ns#g#/etc/passwd invalid: /etc/passwd must not start with \"/\" or contain \"..\""},
      {"-config-files", "..#g#a.txt", "File subscribe: ..#g#a.txt invalid: .. must not start with"},
      {"-config-groups", "ns#a/../../b", "Group subscribe: ns#a/../../b invalid: a/../../b must not start with"},
      {"-config-files", "ns#g#conf/db.ini", ""},
      {"-config-files", "ns#g#a..b/..c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(installation_.LogPath());
    // Port 1 on loopback: nothing answers, so an accepted name only starts the agent.
    auto agent = Start({"-config-addresses", "127.0.0.1:1", c.flag, c.value});
    if (*c.message != '\0') {
      EXPECT_EQ(agent.Wait(), 1);
      EXPECT_NE(Log().find(std::string("\t") + c.message), std::string::npos) << Log();
      continue;
    }
    // Past the checks once the agent names the file it fetches.
    EXPECT_TRUE(testing::WaitFor([&] {
      return Log().find("[Config]") != std::string::npos ||
             testing::ReadFile(installation_.RunDir() + "/corvane/log/base/corvane.log")
                     .find("start pull config file") != std::string::npos;
    }));
    agent.Signal(SIGKILL);
    (void)agent.Wait();
    EXPECT_EQ(Log().find(" invalid"), std::string::npos) << Log();
  }
}

// The settings echo shows every value on one line and bounded: control bytes
// are escaped and a huge value is cut.
TEST_F(AgentProcessTest, SettingsEchoEscapesAndCutsValues) {
  const std::string huge(1 << 20, 'x');
  WriteSettings(
      "config:\n  files: [\"ns#g#a\x01"
      "b.txt\", \"ns#g#" +
      huge + "\"]\n");
  auto agent = Start({});
  EXPECT_EQ(agent.Wait(), 1);  // no addresses anywhere
  const std::string out = agent.Stdout();
  EXPECT_NE(out.find("ns#g#a\\x01b.txt"), std::string::npos);
  EXPECT_EQ(out.find('\x01'), std::string::npos);
  EXPECT_NE(out.find("more bytes not shown)"), std::string::npos);
  EXPECT_LT(out.size(), 16u * 1024) << "a megabyte-long name is not echoed whole";
  EXPECT_LT(Log().size(), 64u * 1024);
}

}  // namespace
}  // namespace corvane
