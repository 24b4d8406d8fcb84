/*
 * Gives each plugin type its configuration name by a linear search of a fixed table. A type
 * missing from the table yields an empty view.
 */
#include "corvane/plugin_type.h"

#include <utility>

namespace corvane {
namespace {

// The base type is named with its identifier, while every other type is named with its
// configuration name.
constexpr std::pair<PluginType, std::string_view> kPluginTypeNames[] = {
    {TypePluginBase, "TypePluginBase"},         {TypeServerConnector, "serverConnector"},
    {TypeLocalRegistry, "localRegistry"},       {TypeServiceRouter, "serviceRouter"},
    {TypeLoadBalancer, "loadBalancer"},         {TypeHealthCheck, "healthChecker"},
    {TypeCircuitBreaker, "circuitBreaker"},     {TypeWeightAdjuster, "weightAdjuster"},
    {TypeStatReporter, "statReporter"},         {TypeRateLimiter, "rateLimiter"},
    {TypeLocationProvider, "locationProvider"}, {TypeConfigConnector, "configConnector"},
    {TypeConfigFilter, "configFilter"},         {TypeEventReporter, "eventReporter"},
};

}  // namespace

std::string_view PluginTypeName(PluginType type) {
  for (const auto& [id, name] : kPluginTypeNames) {
    if (id == type) return name;
  }
  return {};
}

}  // namespace corvane
