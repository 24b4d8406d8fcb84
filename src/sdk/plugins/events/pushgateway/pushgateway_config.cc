#include "sdk/plugins/events/pushgateway/pushgateway_config.h"

namespace corvane::pushgateway {

void Config::SetDefault() {
  if (EventQueueSize == 0) EventQueueSize = kDefaultEventQueueSize;
  if (ReportPath.empty()) ReportPath = kDefaultReportPath;
  if (ServiceName.empty() || NamespaceName.empty()) {
    ServiceName = kDefaultServiceName;
    NamespaceName = kDefaultNamespaceName;
  }
}

}  // namespace corvane::pushgateway
