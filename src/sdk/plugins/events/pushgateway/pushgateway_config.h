// Settings of the "pushgateway" event reporter, under
// global.eventReporter.plugin.pushgateway.
//
//   auto gateway = std::make_unique<pushgateway::Config>();   // empty: every default applies
//   (void)cfg.GetGlobal().GetEventReporter().SetPluginConfig("pushgateway", std::move(gateway));
#pragma once

#include <cstdint>
#include <string>

#include "corvane/base/result.h"
#include "corvane/config/base_config.h"

namespace corvane::pushgateway {

inline constexpr const char* kDefaultNamespaceName = "Corvane";
inline constexpr const char* kDefaultServiceName = "corvane.pushgateway";
inline constexpr const char* kDefaultReportPath = "corvane/client/events";
inline constexpr int kDefaultEventQueueSize = 512;
// Events kept while the gateway cannot take them: about 3 MB of typical events.
inline constexpr int kDefaultEventBacklogSize = 10'000;
inline constexpr std::int64_t kDefaultEventBacklogBytes = 8 * 1024 * 1024;

class Config final : public SettingsRecord<Config> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("address", self.Address);
    visit("namespaceName", self.NamespaceName);
    visit("serviceName", self.ServiceName);
    visit("reportPath", self.ReportPath);
    visit("eventQueueSize", self.EventQueueSize);
    visit("eventBacklogSize", self.EventBacklogSize);
    visit("eventBacklogBytes", self.EventBacklogBytes);
  }

  // The service is named by both names together: when either is missing, both take their defaults.
  void SetDefault() override;
  Status Verify() const override;

  std::string Address;  // host:port of the gateway; when empty the gateway service is discovered
  std::string NamespaceName;
  std::string ServiceName;
  std::string ReportPath;
  int EventQueueSize = 0;
  // Bounds of the events kept for sending again after a failed POST; the oldest give way beyond them.
  int EventBacklogSize = 0;
  std::int64_t EventBacklogBytes = 0;
};

}  // namespace corvane::pushgateway
