/*
 * Collects the configured server clusters into a map keyed by cluster type. GetServerServices
 * reads the discover, health-check and monitor clusters from the global system settings and adds
 * each one that has both a namespace and a service.
 */
#include "corvane/config/server_services.h"

#include <fmt/format.h>

namespace corvane {

std::string ClusterService::String() const {
  // The doubled braces print literal braces around the two fields.
  return fmt::format("{{ServiceKey: {}, ClusterType: {}}}", ServiceKey.String(), ClusterType);
}

void ServerServices::Add(ClusterService service) {
  // The key is copied before the service is moved, since the move would empty ClusterType.
  std::string key = service.ClusterType;
  services_.insert_or_assign(std::move(key), std::move(service));
}

const ClusterService* ServerServices::GetClusterService(std::string_view cluster_type) const {
  auto it = services_.find(cluster_type);
  return it == services_.end() ? nullptr : &it->second;
}

ServerServices GetServerServices(const Configuration& config) {
  const SystemConfigImpl& system = config.GetGlobal().GetSystem();
  const std::pair<std::string_view, const ServerClusterConfigImpl*> clusters[] = {
      {ClusterTypeDiscover, &system.GetDiscoverCluster()},
      {ClusterTypeHealthCheck, &system.GetHealthCheckCluster()},
      {ClusterTypeMonitor, &system.GetMonitorCluster()},
  };
  ServerServices services;
  for (const auto& [type, cluster] : clusters) {
    // A cluster missing either name is left out; only the monitor cluster gets its names from
    // Init.
    if (cluster->GetNamespace().empty() || cluster->GetService().empty()) continue;
    // The entry holds a copy of the cluster's settings.
    services.Add(ClusterService{{cluster->GetNamespace(), cluster->GetService()}, std::string(type), *cluster});
  }
  return services;
}

}  // namespace corvane
