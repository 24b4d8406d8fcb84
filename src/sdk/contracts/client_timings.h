// ClientTimings: the pauses and deadlines of one client context's background
// work, handed down from the context to the flows and plugins that use them.
// The product runs with the defaults; tests give a context shorter ones
// (InitContextWithTimings in sdk/api/context_impl.h).
#pragma once

#include <chrono>

#include "corvane/base/backoff.h"

namespace corvane {
namespace configuration {

// The pauses of the configuration flows.
struct ConfigFlowTimings {
  // Unit of a repository's retry pause (1, 2, 4 ... 120 units between pulls).
  std::chrono::milliseconds retry_delay_unit{1000};
  // From the first subscription to the start of the long-polling task.
  std::chrono::milliseconds long_poll_start_delay{5000};
  // After a failed watch call, before the next one.
  std::chrono::milliseconds long_poll_failure_pause{1000};
  // Period of the group flow's synchronisation task.
  std::chrono::milliseconds group_sync_interval{2000};

  // Where the retry pauses are drawn within their ceilings; empty: the process's random source.
  BackOff::UnitRandom retry_random;

  // The repositories' retry pauses: one unit, doubling up to 120 units.
  BackOffOptions RetryBackOff() const {
    return {.initial = retry_delay_unit, .multiplier = 2.0, .max = retry_delay_unit * 120};
  }
};

}  // namespace configuration

// Deadlines of the configuration connector's calls. A centre that stops
// answering without closing the connection is noticed through them: keepalive
// pings cannot go faster than servers accept (every five minutes).
struct ConfigCallDeadlines {
  // A held watch: the centre answers within its own hold (30 s) when nothing changes.
  std::chrono::milliseconds watch{std::chrono::seconds(90)};
  // Every other call (fetch, group listing, create, update, publish).
  std::chrono::milliseconds call{std::chrono::seconds(30)};
};

struct ClientTimings {
  configuration::ConfigFlowTimings config_flow;
  ConfigCallDeadlines config_calls;
  // While retries pause after transport failures, how often the configuration
  // connector checks whether the centre can be reached again.
  std::chrono::milliseconds centre_probe_interval{1000};
};

}  // namespace corvane
