// The pauses of the configuration flows. The product always runs with the
// defaults below; tests shorten them through SetConfigFlowTimingsForTesting
// before they create a flow.
#pragma once

#include <chrono>

namespace corvane::configuration {

struct ConfigFlowTimings {
  // Unit of a repository's retry delay (1, 2, 4 ... 120 units between pulls).
  std::chrono::milliseconds retry_delay_unit{1000};
  // From the first subscription to the start of the long-polling task.
  std::chrono::milliseconds long_poll_start_delay{5000};
  // After a failed watch call, before the next one.
  std::chrono::milliseconds long_poll_failure_pause{1000};
  // Period of the group flow's synchronisation task.
  std::chrono::milliseconds group_sync_interval{2000};
};

// The timings flows use; read when a flow or repository is created.
ConfigFlowTimings CurrentConfigFlowTimings();

// Tests only.
void SetConfigFlowTimingsForTesting(const ConfigFlowTimings& timings);

}  // namespace corvane::configuration
