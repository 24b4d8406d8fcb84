/*
 * Picks the plugins a client context works with, hands them to the discovery and configuration
 * engines, and runs and ends the periodic tasks. InitFlowEngine must come first: it fills
 * connector_, registry_, reporter_chain_ and server_services_, which the tasks built by Start
 * capture. Each task becomes a routine through ScheduleTask and is kept in task_routines_ under
 * routines_mu_ until Destroy. Destroy takes those routines out, ends the discovery engine's waits
 * before destroying them, and then destroys the two product engines.
 */
#include "sdk/flow/engine.h"

#include <algorithm>

#include "corvane/base/mutex.h"
#include "corvane/config/consumer_config.h"
#include "corvane/config/global_config.h"
#include "corvane/config/provider_config.h"
#include "corvane/log.h"
#include "sdk/contracts/location/location_provider.h"
#include "sdk/flow/config_engine.h"
#include "sdk/flow/data/plugin_lookups.h"
#include "sdk/flow/discovery_engine.h"
#include "sdk/flow/startup/periodic_tasks.h"
#include "sdk/model/health_board.h"

namespace corvane {
namespace {

inline constexpr const char* kFilterOnlyRouter = "filterOnlyRouter";
inline constexpr const char* kZeroProtectRouter = "zeroProtectRouter";

}  // namespace

// Both product engines exist from construction, so Config() and Discovery() never dereference
// null, even before InitFlowEngine has run.
Engine::Engine() : config_(std::make_unique<ConfigEngine>()), discovery_(std::make_unique<DiscoveryEngine>()) {}

// Destroy's destroyed_ flag turns this call into a no-op when the context has already destroyed
// the engine.
Engine::~Engine() { (void)Destroy(); }

SDKStatus Engine::InitFlowEngine(InitContext& init_context) {
  configuration_ = init_context.Config;
  plugins_ = init_context.Plugins;
  value_ctx_ = init_context.ValueCtx;
  const auto& consumer = configuration_->GetConsumer();
  const auto& config_file = configuration_->GetConfigFile();
  // Assigns a look-up's value, or hands its error back.
  auto take = [](auto result, auto& field) -> SDKStatus {
    if (!result.ok()) return Fail(result.error());
    field = std::move(result).value();
    return {};
  };

  // The picks, in this order: the first failure is the one reported.
  DiscoveryEngine::Plugins discovery;
  std::shared_ptr<configconnector::ConfigConnector> config_connector;
  std::vector<std::shared_ptr<configfilter::ConfigFilter>> config_filters;
  events::EventReporterChain event_chain;
  // Each pick goes through take, so the first failing look-up returns at once and leaves the later
  // members unset.
  if (auto st = take(GetServerConnector(*plugins_, *configuration_), connector_); !st.ok()) return st;
  server_services_ = GetServerServices(*configuration_);
  if (auto st = take(GetRegistry(*plugins_, *configuration_), registry_); !st.ok()) return st;
  if (auto st = take(GetStatReporterChain(*plugins_, *configuration_), reporter_chain_); !st.ok()) return st;
  // With no config connector address configured, config_connector stays null and is handed to
  // config_->Init as null.
  if (!config_file.GetConfigConnectorConfig().GetAddresses().empty()) {
    if (auto st = take(GetConfigConnector(*plugins_, *configuration_), config_connector); !st.ok()) return st;
  }
  // The filter chain is looked up only when filtering is enabled; otherwise an empty vector goes
  // to config_->Init.
  if (config_file.GetConfigFilterConfig().IsEnable()) {
    if (auto st = take(GetConfigFilterChain(*plugins_, *configuration_), config_filters); !st.ok()) return st;
  }
  if (auto st = take(GetEventReporterChain(*plugins_, *configuration_), event_chain); !st.ok()) return st;
  if (auto st = take(GetServiceRouterChain(*plugins_, *configuration_), discovery.Routers); !st.ok()) return st;
  // The last of the two known names in the after chain wins, and any other name is ignored:
  // [zeroProtectRouter, filterOnlyRouter] gives filterOnlyRouter, [x, zeroProtectRouter] gives
  // zeroProtectRouter, and an empty chain keeps filterOnlyRouter.
  std::string final_router = kFilterOnlyRouter;
  for (const auto& name : consumer.GetServiceRouter().GetAfterChain()) {
    if (name == kFilterOnlyRouter || name == kZeroProtectRouter) final_router = name;
  }
  if (auto st = take(plugins_->GetPluginAs<ServiceRouter>(TypeServiceRouter, final_router), discovery.FinalRouter);
      !st.ok()) {
    return st;
  }
  if (auto st = take(GetLoadBalancer(*plugins_, *configuration_), discovery.Balancer); !st.ok()) return st;

  // These are copied from the engine's own members after every pick has succeeded, so the periodic
  // tasks and the discovery engine share the same connector, registry and reporters.
  discovery.Connector = connector_;
  discovery.Registry = registry_;
  discovery.Reporters = reporter_chain_;
  if (auto st = discovery_->Init(*configuration_, *plugins_, std::move(discovery)); !st.ok()) return st;
  // The value context gets the discovery engine only after its Init succeeded; on failure it is
  // left unset.
  value_ctx_->SetEngine(discovery_.get());
  return config_->Init(*configuration_, std::move(config_connector), std::move(config_filters), std::move(event_chain),
                       init_context.Timings, HealthBoardOf(value_ctx_));
}

SDKStatus Engine::Start() {
  if (auto st = LoadLocation(); !st.ok()) return st;

  // The task runs at half the configured report interval: a 10 s interval gives a 5 s period. The
  // cast truncates to whole milliseconds before the halving.
  auto client_report = ScheduleTask(schedule::PeriodicTask{
      .Name = kClientReportTaskName,
      .CallBack =
          std::make_shared<ReportClientCallBack>(connector_, registry_, reporter_chain_, *configuration_, *value_ctx_),
      .LongRun = true,
      .Period = std::chrono::duration_cast<std::chrono::milliseconds>(
                    configuration_->GetGlobal().GetAPI().GetReportInterval()) /
                2,
  });
  auto server_service = ScheduleTask(schedule::PeriodicTask{
      .Name = kServerServiceTaskName,
      .CallBack = std::make_shared<ServerServiceCallBack>(connector_, *discovery_),
      .Period = kServerServiceCheckPeriod,
  });
  auto config_report = ScheduleTask(schedule::PeriodicTask{
      .Name = kConfigReportTaskName,
      .CallBack = std::make_shared<ConfigReportCallBack>(*this),
      .LongRun = true,
      .Period = kConfigReportCheckPeriod,
  });

  // Adding a value to a routine's TaskValues is what this code treats as starting the task; the
  // log line follows it.
  auto start_task = [](const char* name, schedule::TaskValues& values, const std::string& key,
                       std::shared_ptr<const schedule::TaskValue> value) {
    values.AddValue(key, std::move(value));
    log::Base()->Infof("task {} has been started", name);
  };
  // The server-service task gets its value only when a discover cluster service is configured,
  // keyed by that service's key.
  if (const ClusterService* discover = server_services_.GetClusterService(ClusterTypeDiscover)) {
    start_task(kServerServiceTaskName, *server_service.second, kDiscoverServiceValueKey,
               std::make_shared<schedule::ServiceKeyComparable>(discover->ServiceKey));
  }
  start_task(kClientReportTaskName, *client_report.second, kClientReportTaskName,
             std::make_shared<schedule::AllEqualsComparable>());
  start_task(kConfigReportTaskName, *config_report.second, kConfigReportTaskName,
             std::make_shared<schedule::AllEqualsComparable>());
  return {};
}

SDKStatus Engine::LoadLocation() {
  // With no location providers configured, nothing is loaded. Every failure below is logged and
  // swallowed, so Start always continues past this step.
  if (configuration_->GetGlobal().GetLocation().GetProviders().empty()) return {};
  auto provider = plugins_->GetPluginAs<LocationProvider>(TypeLocationProvider, "chain");
  if (!provider.ok()) {
    log::Base()->Errorf("get location provider plugin fail, error:{}", provider.error()->Error());
    return {};
  }
  auto location = (*provider)->GetLocation();
  if (!location.ok()) {
    log::Base()->Errorf("location provider get location fail, error:{}", location.error()->Error());
    return {};
  }
  log::Base()->Infof("location provider get location result: {}", location->String());
  value_ctx_->SetCurrentLocation(*location, nullptr);
  return {};
}

std::pair<std::shared_ptr<BlockingQueue<schedule::PriorityTask>>, std::shared_ptr<schedule::TaskValues>>
Engine::ScheduleTask(schedule::PeriodicTask task) {
  // The routine is built outside the lock; the mutex guards only the vector.
  auto routine = schedule::TaskRoutine::New(std::move(task));
  MutexLock lock(routines_mu_);
  task_routines_.push_back(routine);
  // The routine itself is returned as the task's value store, next to its priority queue.
  return {routine->PriorityQueue(), routine};
}

SDKStatus Engine::Destroy() {
  // exchange lets only the first caller through; later calls, including the destructor's, return
  // success at once.
  if (destroyed_.exchange(true)) return {};
  std::vector<std::shared_ptr<schedule::TaskRoutine>> routines;
  {
    MutexLock lock(routines_mu_);
    // The routines are swapped out under the lock and destroyed after it is released, so
    // routines_mu_ is not held while they shut down.
    routines.swap(task_routines_);
  }
  // Stop comes first so calls blocked in the discovery engine return before the tasks and engines
  // they might use are torn down.
  discovery_->Stop();
  for (const auto& routine : routines) routine->Destroy();
  config_->Destroy();
  discovery_->Destroy();
  return {};
}

SDKStatus Engine::SyncReportStat(MetricType type, const std::any& value) {
  return ReportStatToChain(reporter_chain_, type, value);
}

}  // namespace corvane
