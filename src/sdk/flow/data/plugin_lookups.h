// The plugins a context's configuration names, looked up in its plugin
// manager. Each returns the plugin (or the chain, in configured order) or the
// manager's error; a chain stops at its first missing plugin.
//
//   auto registry = GetRegistry(plugins, config);
//   if (!registry.ok()) return Fail(registry.error());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/config/configuration.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/configfilter/config_filter.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/contracts/statreporter/stat_reporter.h"

namespace corvane {

template <typename Interface>
using PluginChain = std::vector<std::shared_ptr<Interface>>;

// Each name of `names` as a plugin of `type`, in order.
template <typename Interface>
SDKResult<PluginChain<Interface>> GetPluginChain(const Supplier& plugins, PluginType type,
                                                 const std::vector<std::string>& names) {
  PluginChain<Interface> chain;
  for (const auto& name : names) {
    auto plugin = plugins.GetPluginAs<Interface>(type, name);
    if (!plugin.ok()) return Fail(plugin.error());
    chain.push_back(std::move(plugin).value());
  }
  return chain;
}

// global.serverConnector.protocol
SDKResult<std::shared_ptr<ServerConnector>> GetServerConnector(const Supplier& plugins, const Configuration& config);
// config.configConnector.protocol
SDKResult<std::shared_ptr<configconnector::ConfigConnector>> GetConfigConnector(const Supplier& plugins,
                                                                                const Configuration& config);
// config.configFilter.chain
SDKResult<PluginChain<configfilter::ConfigFilter>> GetConfigFilterChain(const Supplier& plugins,
                                                                        const Configuration& config);
// consumer.localCache.type
SDKResult<std::shared_ptr<LocalRegistry>> GetRegistry(const Supplier& plugins, const Configuration& config);
// consumer.circuitBreaker.chain
SDKResult<PluginChain<CircuitBreaker>> GetCircuitBreakers(const Supplier& plugins, const Configuration& config);
// consumer.serviceRouter.chain
SDKResult<PluginChain<ServiceRouter>> GetServiceRouterChain(const Supplier& plugins, const Configuration& config);
// global.statReporter.chain; empty when statistics reporting is off.
SDKResult<PluginChain<StatReporter>> GetStatReporterChain(const Supplier& plugins, const Configuration& config);
// global.eventReporter.chain; empty when event reporting is off.
SDKResult<PluginChain<events::EventReporter>> GetEventReporterChain(const Supplier& plugins,
                                                                    const Configuration& config);
// consumer.loadbalancer.type
SDKResult<std::shared_ptr<LoadBalancer>> GetLoadBalancer(const Supplier& plugins, const Configuration& config);
// The load balancer registered as `lb_type`.
SDKResult<std::shared_ptr<LoadBalancer>> GetLoadBalancerByLbType(const Supplier& plugins, const std::string& lb_type);

}  // namespace corvane
