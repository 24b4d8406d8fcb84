/*
 * Each lookup reads one name, or one list of names, from its section of the configuration and asks
 * the plugin supplier for a plugin of the matching type. A failed lookup returns the supplier's
 * error unchanged. The statistics and event chains check their enable switch first and skip the
 * lookup entirely when it is off.
 */
#include "sdk/flow/data/plugin_lookups.h"

#include "corvane/config/config_file_config.h"
#include "corvane/config/consumer_config.h"
#include "corvane/config/global_config.h"

namespace corvane {

// The global server connector protocol picks the plugin; the supplier's error passes through as
// is.
SDKResult<std::shared_ptr<ServerConnector>> GetServerConnector(const Supplier& plugins, const Configuration& config) {
  return plugins.GetPluginAs<ServerConnector>(TypeServerConnector,
                                              config.GetGlobal().GetServerConnector().GetProtocol());
}

SDKResult<std::shared_ptr<configconnector::ConfigConnector>> GetConfigConnector(const Supplier& plugins,
                                                                                const Configuration& config) {
  // The config-file section picks this connector, apart from the global server connector.
  return plugins.GetPluginAs<configconnector::ConfigConnector>(
      TypeConfigConnector, config.GetConfigFile().GetConfigConnectorConfig().GetProtocol());
}

SDKResult<PluginChain<configfilter::ConfigFilter>> GetConfigFilterChain(const Supplier& plugins,
                                                                        const Configuration& config) {
  // Goes through GetPluginChain, so filters keep their configured order and the first missing name
  // fails the whole chain.
  return GetPluginChain<configfilter::ConfigFilter>(plugins, TypeConfigFilter,
                                                    config.GetConfigFile().GetConfigFilterConfig().GetChain());
}

SDKResult<std::shared_ptr<LocalRegistry>> GetRegistry(const Supplier& plugins, const Configuration& config) {
  // The local cache type names the registry plugin.
  return plugins.GetPluginAs<LocalRegistry>(TypeLocalRegistry, config.GetConsumer().GetLocalCache().GetType());
}

SDKResult<PluginChain<CircuitBreaker>> GetCircuitBreakers(const Supplier& plugins, const Configuration& config) {
  return GetPluginChain<CircuitBreaker>(plugins, TypeCircuitBreaker,
                                        config.GetConsumer().GetCircuitBreaker().GetChain());
}

SDKResult<PluginChain<ServiceRouter>> GetServiceRouterChain(const Supplier& plugins, const Configuration& config) {
  return GetPluginChain<ServiceRouter>(plugins, TypeServiceRouter, config.GetConsumer().GetServiceRouter().GetChain());
}

SDKResult<PluginChain<StatReporter>> GetStatReporterChain(const Supplier& plugins, const Configuration& config) {
  const auto& stat = config.GetGlobal().GetStatReporter();
  // Disabled reporting yields an empty chain and no error, so the names in its chain need not be
  // registered.
  if (!stat.IsEnable()) return PluginChain<StatReporter>{};
  return GetPluginChain<StatReporter>(plugins, TypeStatReporter, stat.GetChain());
}

SDKResult<PluginChain<events::EventReporter>> GetEventReporterChain(const Supplier& plugins,
                                                                    const Configuration& config) {
  const auto& events_config = config.GetGlobal().GetEventReporter();
  // As with statistics: off means an empty chain without any lookup.
  if (!events_config.IsEnable()) return PluginChain<events::EventReporter>{};
  return GetPluginChain<events::EventReporter>(plugins, TypeEventReporter, events_config.GetChain());
}

SDKResult<std::shared_ptr<LoadBalancer>> GetLoadBalancer(const Supplier& plugins, const Configuration& config) {
  // Delegates, so a load balancer named by the configuration and one named directly go through the
  // same lookup.
  return GetLoadBalancerByLbType(plugins, config.GetConsumer().GetLoadbalancer().GetType());
}

SDKResult<std::shared_ptr<LoadBalancer>> GetLoadBalancerByLbType(const Supplier& plugins, const std::string& lb_type) {
  return plugins.GetPluginAs<LoadBalancer>(TypeLoadBalancer, lb_type);
}

}  // namespace corvane
