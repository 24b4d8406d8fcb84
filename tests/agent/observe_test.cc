// The agent's health verdict: when the centre's absence and failing files make it unhealthy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/observe/agent_report.h"
#include "agent/observe/status_command.h"
#include "support/test_support.h"

namespace corvane::agent::observe {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using subscribe::FileRecord;
using subscribe::FileState;

// Builds a table of cases for CheckHealth with a 60s grace. The centre counts as unreachable only
// when it is not known to be up and down_for exceeds the grace; "not judged yet" (nullopt) counts
// as well once past it. Only kFailing files fail: refused and not-released ones don't.
TEST(HealthTest, CentreAbsenceCountsOnlyPastItsGraceAndFailingFilesAlways) {
  // Record keys join namespace, group and file name with '#'.
  const std::vector<FileRecord> in_step = {{.key = "ns#g#a", .state = FileState::kInStep}};
  const std::vector<FileRecord> mixed = {{.key = "ns#g#a", .state = FileState::kFailing},
                                         {.key = "ns#g#b", .state = FileState::kRefused},
                                         {.key = "ns#g#c", .state = FileState::kFailing},
                                         {.key = "ns#g#d", .state = FileState::kNotReleased}};
  struct Case {
    const char* name;
    // A reference is enough because the cases only point at in_step and mixed, which outlive the
    // array.
    const std::vector<FileRecord>& files;
    std::optional<bool> centre_up;
    std::chrono::seconds down_for;
    bool ok;
    std::string reason;
  };
  // When both problems apply, the reasons are joined by "; ", and failing keys are listed in their
  // input order: a, then c.
  const Case cases[] = {
      {"all well", in_step, true, 0s, true, ""},
      {"centre not judged yet, within grace", in_step, std::nullopt, 5s, true, ""},
      {"centre away within grace", in_step, false, 59s, true, ""},
      {"centre away past grace", in_step, false, 75s, false, "centre unreachable for 75s"},
      {"centre never answered past grace", in_step, std::nullopt, 61s, false, "centre unreachable for 61s"},
      {"failing files; refused and not released are not failures", mixed, true, 0s, false,
       "2 files failing: ns#g#a, ns#g#c"},
      {"both", mixed, false, 120s, false, "centre unreachable for 120s; 2 files failing: ns#g#a, ns#g#c"},
  };
  for (const auto& c : cases) {
    // The last argument is the grace period that down_for is compared against.
    const Health health = CheckHealth(c.files, c.centre_up, c.down_for, 60s);
    EXPECT_EQ(health.ok, c.ok) << c.name;
    EXPECT_EQ(health.reason, c.reason) << c.name;
  }
}

// With the agent down, `status` reads the data directory the agent itself
// uses: -data-dir, else the settings file's agent.dataDir, else the default.
TEST(StatusCommandTest, ReadsTheDataDirectoryTheSettingsFileNames) {
  testing::TempDir root;
  const std::string from_key = root / "from-key";
  const std::string from_flag = root / "from-flag";
  fs::create_directories(from_key);
  fs::create_directories(from_flag);
  const std::string settings = root / "agent.yaml";
  // The settings file names the data directory under agent.dataDir. -data-dir, when given, takes
  // precedence over it.
  testing::WriteFile(settings, "agent:\n  dataDir: " + from_key + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string read;
  };
  for (const Case& c : {Case{"the key", {"-config", settings}, from_key},
                        Case{"the flag over the key", {"-config", settings, "-data-dir", from_flag}, from_flag}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Every case adds "-metrics-address none", and the expected output then reports reading from
    // the snapshots.
    args.insert(args.end(), {"-metrics-address", "none"});
    ::testing::internal::CaptureStdout();
    const int code = RunStatusCommand("corvane-config-agent", args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << out;
    // The trailing space makes the match end right at the directory name.
    EXPECT_NE(out.find("from the snapshots in " + c.read + " "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace corvane::agent::observe
