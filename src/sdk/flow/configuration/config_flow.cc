/*
 * Builds and tears down the combined configuration service: NewConfigFlow creates the file flow,
 * returning its error on failure, and only then the group flow, which cannot fail. Destroy stops
 * files before groups, and the destructor runs it as well.
 */
#include "sdk/flow/configuration/config_flow.h"

#include <utility>

namespace corvane::configuration {

ConfigFlow::ConfigFlow(std::unique_ptr<ConfigFileFlow> file_flow, std::unique_ptr<ConfigGroupFlow> group_flow)
    : file_flow_(std::move(file_flow)), group_flow_(std::move(group_flow)) {}

ConfigFlow::~ConfigFlow() { Destroy(); }

void ConfigFlow::Destroy() {
  file_flow_->Destroy();
  group_flow_->Destroy();
}

SDKResult<std::unique_ptr<ConfigFlow>> NewConfigFlow(std::shared_ptr<configconnector::ConfigConnector> connector,
                                                     configfilter::Chain chain, const Configuration& configuration,
                                                     events::EventReporterChain event_reporter_chain,
                                                     const ConfigFlowTimings& timings,
                                                     std::shared_ptr<HealthBoard> health) {
  // The connector is copied here, not moved, because the group flow below needs it too.
  auto file_flow = NewConfigFileFlow(connector, std::move(chain), configuration, std::move(event_reporter_chain),
                                     timings, std::move(health));
  if (!file_flow.ok()) return Fail(file_flow.error());
  // Created only after the file flow succeeded, so a failed build never starts the group task.
  auto group_flow = ConfigGroupFlow::New(std::move(connector), timings);
  return std::make_unique<ConfigFlow>(std::move(file_flow).value(), std::move(group_flow));
}

}  // namespace corvane::configuration
