// agent_propagation_latency: how long a change in the centre takes to reach
// the agent's disk.
//
// Starts the development centre (its default hold and rescan) and the agent as
// processes on a scratch directory. The agent follows one file of a file list
// and one group. For each of the two files, `changes` times: waits a random
// pause (the group is synchronised on a fixed period, so changes must not
// fall in step with it), replaces the file in the centre's tree (write to a
// hidden temporary file, rename, as editors do) and times the rename until
// the agent's copy holds the new content. A change that has not arrived after
// `give_up_seconds` counts as lost and is left out of the figures. Prints p50,
// p99 and max per file.
//
//   agent_propagation_latency [changes] [give_up_seconds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "latency_probe.h"
#include "support/agent_installation.h"
#include "support/child_process.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane::bench::Clock;
using corvane::bench::Percentile;
using corvane::bench::WaitForContent;
using corvane::testing::ReadFile;
using corvane::testing::ReplaceFile;

struct Subject {
  const char* label;
  std::string centre_file;  // in the centre's tree
  std::string agent_file;   // where the agent writes it
  std::chrono::milliseconds max_pause;
};

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int give_up_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::string scratch = (fs::temp_directory_path() / "agent-latency-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  const std::string tree = scratch + "/centre";
  const std::string out = scratch + "/out";

  ReplaceFile(tree + "/bench/files/.corvane.yaml", "listed.txt:\n  path: " + out + "/files\n");
  ReplaceFile(tree + "/bench/group/.corvane.yaml", "member.txt:\n  path: " + out + "/group\n");
  ReplaceFile(tree + "/bench/files/listed.txt", "0");
  ReplaceFile(tree + "/bench/group/member.txt", "0");

  fs::create_directories(scratch + "/centre-out");
  corvane::testing::DevCentreFlags flags;
  flags.hold = "30";
  flags.rescan = "5";
  corvane::testing::DevCentreProcess centre(CORVANE_DEVCENTRE_BINARY, tree, scratch + "/centre-out", flags);
  if (!centre.WaitUntilListening()) {
    std::fprintf(stderr, "the centre did not start: %s\n", centre.process().Stderr().c_str());
    return 1;
  }
  corvane::testing::AgentInstallation installation(CORVANE_AGENT_BINARY, scratch + "/host");
  corvane::testing::ChildProcess agent(
      installation.Command({"-config-addresses", centre.config_address(), "-discover-addresses",
                            centre.discovery_address(), "-config-files", "bench#files#listed.txt", "-config-groups",
                            "bench#group"}),
      installation.RunDir(), installation.OutDir());

  const std::vector<Subject> subjects{
      {"file list", tree + "/bench/files/listed.txt", out + "/files/listed.txt", std::chrono::milliseconds(50)},
      {"group", tree + "/bench/group/member.txt", out + "/group/member.txt", std::chrono::milliseconds(2000)},
  };
  for (const auto& subject : subjects) {
    if (!WaitForContent(subject.agent_file, "0", Clock::now() + std::chrono::seconds(60))) {
      std::fprintf(stderr, "the agent never mirrored %s\n", subject.agent_file.c_str());
      return 1;
    }
  }
  // Long polling starts a few seconds after the first subscription; one
  // unmeasured change per file gets every task going.
  for (const auto& subject : subjects) {
    ReplaceFile(subject.centre_file, "warm-up");
    if (!WaitForContent(subject.agent_file, "warm-up", Clock::now() + std::chrono::seconds(60))) {
      std::fprintf(stderr, "the warm-up change of %s never arrived\n", subject.agent_file.c_str());
      return 1;
    }
  }

  std::mt19937 random(12345);
  int status = 0;
  for (const auto& subject : subjects) {
    std::vector<double> millis;
    int lost = 0;
    std::uniform_int_distribution<int> pause(0, static_cast<int>(subject.max_pause.count()));
    for (int i = 1; i <= changes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      const std::string content = "change " + std::to_string(i);
      const auto written = Clock::now();
      ReplaceFile(subject.centre_file, content);
      const auto seen = WaitForContent(subject.agent_file, content, written + std::chrono::seconds(give_up_seconds));
      if (!seen) {
        ++lost;
        std::fprintf(stderr, "%s: change %d did not arrive within %d s\n", subject.label, i, give_up_seconds);
        continue;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(*seen - written).count());
    }
    std::sort(millis.begin(), millis.end());
    if (millis.empty()) {
      std::printf("%-9s changes=%d lost=%d: nothing arrived\n", subject.label, changes, lost);
      status = 1;
      continue;
    }
    std::printf("%-9s changes=%d lost=%d write-to-disk latency: p50=%.1f ms p99=%.1f ms max=%.1f ms\n", subject.label,
                changes, lost, Percentile(millis, 0.50), Percentile(millis, 0.99), millis.back());
    std::fflush(stdout);
    if (lost > 0) status = 1;
  }

  agent.Signal(SIGTERM);
  agent.Wait();
  centre.process().Signal(SIGTERM);
  centre.process().Wait();
  fs::remove_all(scratch);
  return status;
}
