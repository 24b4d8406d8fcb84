/*
 * Fills in defaults for settings left at zero or empty, then rejects negative backlog bounds.
 */
#include "sdk/plugins/events/pushgateway/pushgateway_config.h"

#include <fmt/format.h>

namespace corvane::pushgateway {

void Config::SetDefault() {
  if (EventQueueSize == 0) EventQueueSize = kDefaultEventQueueSize;
  if (EventBacklogSize == 0) EventBacklogSize = kDefaultEventBacklogSize;
  if (EventBacklogBytes == 0) EventBacklogBytes = kDefaultEventBacklogBytes;
  if (ReportPath.empty()) ReportPath = kDefaultReportPath;
  // For example, a configured namespace "prod" with an empty service name is dropped, and both
  // take their defaults.
  if (ServiceName.empty() || NamespaceName.empty()) {
    ServiceName = kDefaultServiceName;
    NamespaceName = kDefaultNamespaceName;
  }
}

// Only negatives fail here: a zero is taken to mean the default has not been applied yet.
Status Config::Verify() const {
  if (EventBacklogSize < 0)
    return Fail(Error(fmt::format("eventBacklogSize must not be negative, got {}", EventBacklogSize)));
  if (EventBacklogBytes < 0) {
    return Fail(Error(fmt::format("eventBacklogBytes must not be negative, got {}", EventBacklogBytes)));
  }
  return Ok();
}

}  // namespace corvane::pushgateway
