// The agent binary run as a process from an installation laid out like a
// host's: <root>/inst/bin/corvane-config-agent, working directory <root>/work/run.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "inst/bin");
    fs::create_directories(root_ / "work/run");
    fs::copy_file(CORVANE_AGENT_BINARY, binary_);
  }

  testing::ChildProcess Start(std::vector<std::string> args) {
    args.insert(args.begin(), binary_);
    return testing::ChildProcess(std::move(args), root_ / "work/run", root_.path());
  }

  std::string Log() const { return testing::ReadFile(root_ / "inst/logs/corvane-config-agent.log"); }

  void WriteSettings(const std::string& yaml) { testing::WriteFile(root_ / "work/config/corvane-config-agent.yaml", yaml); }

  testing::TempDir root_;
  std::string binary_ = root_ / "inst/bin/corvane-config-agent";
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
  WriteSettings(
      "bootstrap:\n"
      "  serverConnector:\n"
      "    config:\n"
      "      addresses: [\"127.0.0.1:8093\"]\n"
      "      token: file-secret-token\n"
      "config:\n"
      "  groups: [\"ns#grp\"]\n");
  std::string log;
  for (const auto& [sig, description] : {std::pair{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
    auto agent = Start({"-config-files", "ns#grp#a.txt", "-config-token", "cmd-secret-token"});
    ASSERT_TRUE(testing::WaitFor([&] { return Log().find("group subscription") != std::string::npos; }));
    agent.Signal(SIGUSR1);
    ASSERT_TRUE(testing::WaitFor([&] { return Log().find("received unknown signal: user defined signal 1") != std::string::npos; }));
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_NE(Log().find(std::string("catch signal(") + description + "), stopping servers..."), std::string::npos);
    log += Log();
    fs::remove(root_ / "inst/logs/corvane-config-agent.log");  // the next run starts from an empty log
  }
  for (const char* marker : {"cmdArgs: AgentConfig {", "fileArgs: AgentConfig {", "finalArgs: AgentConfig {",
                             "  DiscoverAddresses: [127.0.0.1:8091]\n", "  Token: ******\n"}) {
    EXPECT_NE(log.find(marker), std::string::npos) << marker;
  }
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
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

}  // namespace
}  // namespace corvane
