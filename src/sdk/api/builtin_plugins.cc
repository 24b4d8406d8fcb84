/*
 * Registers the default loggers and each built-in plugin family once per process. A function-local
 * once_flag guards the calls, so repeated or concurrent callers wait for the first run and then do
 * nothing.
 */
#include "sdk/api/builtin_plugins.h"

#include <mutex>

#include "corvane/log.h"
#include "sdk/plugins/configconnector/corvane/corvane_connector.h"
#include "sdk/plugins/configfilter/crypto/crypto_filter.h"
#include "sdk/plugins/events/pushgateway/pushgateway_reporter.h"
#include "sdk/plugins/governance/governance_plugins.h"
#include "sdk/plugins/loadbalancer/load_balancers.h"
#include "sdk/plugins/localregistry/inmemory/local_cache.h"
#include "sdk/plugins/location/chain/chain_provider.h"
#include "sdk/plugins/serverconnector/grpc/grpc_connector.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"

namespace corvane {

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  // If a registration throws, call_once leaves the flag unset and the next call runs the whole
  // list again.
  std::call_once(once, [] {
    log::RegisterDefaultLoggers();
    serverconnector::RegisterGrpcServerConnector();
    localregistry::RegisterInMemoryLocalRegistry();
    governance::RegisterGovernancePlugins();
    loadbalancer::RegisterLoadBalancers();
    prometheus::RegisterPrometheusStatReporter();
    pushgateway::RegisterPushgatewayReporter();
    location::RegisterChainLocationProvider();
    configconnector::RegisterCorvaneConfigConnector();
    crypto::RegisterCryptoFilter();
  });
}

}  // namespace corvane
