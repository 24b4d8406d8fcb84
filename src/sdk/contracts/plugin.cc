/*
 * Holds the shared check that turns implementations off in the agent run mode.
 */
#include "sdk/contracts/plugin.h"

#include "corvane/config/configuration.h"

namespace corvane {

bool EnabledOutsideAgentMode(const Configuration& config) {
  return config.GetGlobal().GetSystem().GetMode() != ModeWithAgent;
}

}  // namespace corvane
