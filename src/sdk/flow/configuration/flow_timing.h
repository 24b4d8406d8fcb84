// The pauses of the configuration flows. The product always runs with the
// defaults below; tests hand shorter ones to the flow they create (or to the
// client context, through ClientTimings in sdk/contracts/client_timings.h).
#pragma once

#include <chrono>

#include "corvane/base/backoff.h"

namespace corvane::configuration {

struct ConfigFlowTimings {
  // Unit of a repository's retry pause (1, 2, 4 ... 120 units between pulls).
  std::chrono::milliseconds retry_delay_unit{1000};
  // From the first subscription to the start of the long-polling task.
  std::chrono::milliseconds long_poll_start_delay{5000};
  // After a failed watch call, before the next one.
  std::chrono::milliseconds long_poll_failure_pause{1000};
  // Period of the group flow's synchronisation task.
  std::chrono::milliseconds group_sync_interval{2000};

  // The repositories' retry pauses: one unit, doubling up to 120 units.
  BackOffOptions RetryBackOff() const {
    return {.initial = retry_delay_unit, .multiplier = 2.0, .max = retry_delay_unit * 120};
  }
};

}  // namespace corvane::configuration
