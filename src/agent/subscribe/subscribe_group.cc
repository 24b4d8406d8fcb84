#include "agent/logger/logger.h"
#include "agent/subscribe/subscribe.h"

namespace corvane::agent::subscribe {

// The client library's group API is not wired in yet; until it is, the mode
// only says what it would follow.
void GroupSubscribe(const model::AgentConfig& config) {
  logger::Infof("group subscription not available in this build, groups: {}", config.ConfigGroups.size());
}

}  // namespace corvane::agent::subscribe
