/*
 * Keeps one process-wide ConfigFlowTimings behind a mutex; readers get a copy, and tests overwrite
 * the whole set at once.
 */
#include "sdk/flow/configuration/flow_timing.h"

#include <mutex>

namespace corvane::configuration {
namespace {

std::mutex g_mu;
ConfigFlowTimings g_timings;  // guarded by g_mu

}  // namespace

// Returns a copy, so a later test override never changes values already read.
ConfigFlowTimings CurrentConfigFlowTimings() {
  std::lock_guard lock(g_mu);
  return g_timings;
}

void SetConfigFlowTimingsForTesting(const ConfigFlowTimings& timings) {
  std::lock_guard lock(g_mu);
  g_timings = timings;
}

}  // namespace corvane::configuration
