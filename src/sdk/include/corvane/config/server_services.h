/// @file
/// The server clusters a client context reaches through discovery, by cluster
/// type, as configured under global.system.
///
/// @code
/// ServerServices services = GetServerServices(cfg);
/// if (const ClusterService* monitor = services.GetClusterService(ClusterTypeMonitor)) ...
/// @endcode
#pragma once

#include "corvane/base/export.h"
#include "corvane/service_key.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "corvane/config/configuration.h"

namespace corvane {

/// Cluster types: which server cluster a connection goes to.
///@{
inline constexpr std::string_view ClusterTypeBuiltin = "builtin";
inline constexpr std::string_view ClusterTypeDiscover = "discover";
inline constexpr std::string_view ClusterTypeConfig = "config";
inline constexpr std::string_view ClusterTypeHealthCheck = "healthCheck";
inline constexpr std::string_view ClusterTypeMonitor = "monitor";
///@}

/// Load balancer used to pick a server of each cluster type.
inline const std::map<std::string, std::string, std::less<>> DefaultServerServiceToLoadBalancer = {
    {"discover", "weightedRandom"},
    {"config", "weightedRandom"},
    {"healthCheck", "maglev"},
    {"monitor", "maglev"},
};

/// Cluster types that fall back to the built-in server addresses while they have none of their own.
inline const std::map<std::string, bool, std::less<>> DefaultServerServiceToUseDefault = {
    {"discover", true},
    {"healthCheck", true},
};

/// A server cluster the client finds through discovery, and its settings.
struct CORVANE_EXPORT ClusterService {
  corvane::ServiceKey ServiceKey;         ///< the cluster's service
  std::string ClusterType;                ///< one of the ClusterType... names
  ServerClusterConfigImpl ClusterConfig;  ///< its section of global

  /// "{ServiceKey: {namespace: \"ns\", service: \"svc\"}, ClusterType: monitor}".
  std::string String() const;
};

/// The server clusters a configuration names, by cluster type.
class CORVANE_EXPORT ServerServices {
 public:
  /// Adds (or replaces) the entry of the service's cluster type.
  void Add(ClusterService service);
  /// The entry for the cluster type, or nullptr.
  const ClusterService* GetClusterService(std::string_view cluster_type) const;
  /// Every entry by cluster type.
  const std::map<std::string, ClusterService, std::less<>>& All() const { return services_; }

 private:
  std::map<std::string, ClusterService, std::less<>> services_;
};

/// An entry for each of the discover, health-check and monitor clusters whose
/// namespace and service are both configured.
CORVANE_EXPORT ServerServices GetServerServices(const Configuration& config);

}  // namespace corvane
