// Checks that hang, with a real agent and development centre: 70 files of one
// group and 70 listed files whose checks never end hold up none of the other
// files, hold no thread each, and leave nothing behind when the agent stops.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e/hanging_checks_scenario.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;
constexpr int kHanging = 70;

bool Holds(const std::string& path, const std::string& content) {
  return testing::WaitFor([&] { return testing::ReadFile(path) == content; }, kDeadline);
}

TEST(AgentHangingChecksTest, OtherFilesLandAndTheAgentStopsCleanly) {
  testing::TempDir root;
  testing::HangingChecks scene(root.path(), kHanging, CORVANE_AGENT_BINARY, CORVANE_DEVCENTRE_BINARY);
  ASSERT_TRUE(scene.Start({}));
  const auto diagnostics = [&] { return scene.agent().Stderr().substr(0, 2000) + scene.installation().Log(); };
  ASSERT_TRUE(Holds(scene.Out("grp", "ok.txt"), "v1\n")) << diagnostics().substr(0, 6000);
  ASSERT_TRUE(Holds(scene.Out("app", "ok.txt"), "v1\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return scene.RunningChecks() == scene.Hanging(); }, kDeadline))
      << scene.RunningChecks() << " of " << scene.Hanging() << " checks run";

  // While every check hangs, a change of the group's other file and of a listed one lands.
  const pid_t agent = scene.agent().pid();
  const int threads = testing::ProcessThreads(agent);
  const auto changed = std::chrono::steady_clock::now();
  scene.Change("grp", "ok.txt", "v2\n");
  scene.Change("app", "ok.txt", "v2\n");
  EXPECT_TRUE(Holds(scene.Out("grp", "ok.txt"), "v2\n")) << "the group's pass waited for its hanging checks";
  EXPECT_TRUE(Holds(scene.Out("app", "ok.txt"), "v2\n"));
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  std::printf(
      "other files landed %lld ms after their change; agent threads %d, descriptors %d with %d checks hanging\n",
      static_cast<long long>(delay.count()), threads, testing::ProcessFds(agent), scene.RunningChecks());
  // No thread per hanging check: the reaper watches them all (a thread each would be 140 more).
  EXPECT_LT(threads, kHanging) << "threads grew with the hanging checks";
  for (const char* group : {"grp", "app"}) {
    EXPECT_FALSE(fs::exists(scene.Out(group, std::string(group) == "grp" ? "h00.txt" : "l00.txt")))
        << "a file landed before its check ended";
  }

  scene.agent().Signal(SIGTERM);
  EXPECT_EQ(scene.agent().Wait(kDeadline), 0) << diagnostics().substr(0, 4000);
  EXPECT_EQ(scene.RunningChecks(), 0) << "stopping left checks running";
  EXPECT_EQ(scene.CheckPids().size(), static_cast<std::size_t>(scene.Hanging())) << "a check ran twice";
  EXPECT_NE(scene.installation().Log().find("stopping: killing the running checkCmd"), std::string::npos);
}

}  // namespace
}  // namespace corvane
