// The agent's health verdict: when the centre's absence and failing files make it unhealthy.
#include <gtest/gtest.h>

#include "agent/observe/agent_report.h"

namespace corvane::agent::observe {
namespace {

using namespace std::chrono_literals;
using subscribe::FileRecord;
using subscribe::FileState;

TEST(HealthTest, CentreAbsenceCountsOnlyPastItsGraceAndFailingFilesAlways) {
  const std::vector<FileRecord> in_step = {{.key = "ns#g#a", .state = FileState::kInStep}};
  const std::vector<FileRecord> mixed = {{.key = "ns#g#a", .state = FileState::kFailing},
                                         {.key = "ns#g#b", .state = FileState::kRefused},
                                         {.key = "ns#g#c", .state = FileState::kFailing},
                                         {.key = "ns#g#d", .state = FileState::kNotReleased}};
  struct Case {
    const char* name;
    const std::vector<FileRecord>& files;
    std::optional<bool> centre_up;
    std::chrono::seconds down_for;
    bool ok;
    std::string reason;
  };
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
    const Health health = CheckHealth(c.files, c.centre_up, c.down_for, 60s);
    EXPECT_EQ(health.ok, c.ok) << c.name;
    EXPECT_EQ(health.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace corvane::agent::observe
