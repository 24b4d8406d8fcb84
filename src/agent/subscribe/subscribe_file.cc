#include "agent/logger/logger.h"
#include "agent/subscribe/subscribe.h"

namespace corvane::agent::subscribe {

// The client library's configuration API is not wired in yet; until it is,
// the mode only says what it would follow.
void FileSubscribe(const model::AgentConfig& config) {
  logger::Infof("file subscription not available in this build, files: {}", config.ConfigFiles.size());
}

}  // namespace corvane::agent::subscribe
