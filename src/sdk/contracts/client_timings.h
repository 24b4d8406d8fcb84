// ClientTimings: the pauses and deadlines of one client context's background
// work, handed down from the context to the flows and plugins that use them.
// The product runs with the defaults; tests give a context shorter ones
// (InitContextWithTimings in sdk/api/context_impl.h).
#pragma once

#include <chrono>

#include "sdk/flow/configuration/flow_timing.h"

namespace corvane {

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
};

}  // namespace corvane
