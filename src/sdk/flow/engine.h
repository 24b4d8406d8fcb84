// The Engine: the life cycle of one client context's work.
//
// The context creates it empty; the plugin manager runs InitFlowEngine as the
// last step of plugin initialisation, when every plugin exists; the context
// starts it after the plugins. It picks the plugins the library works with,
// hands them to the two product engines, and owns every periodic task:
//   - ConfigEngine (sdk/flow/config_engine.h): configuration files and groups;
//   - DiscoveryEngine (sdk/flow/discovery_engine.h): instances, rules,
//     registration and watches.
// The public API reaches each operation through Config() or Discovery().
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"
#include "sdk/contracts/statreporter/stat_reporter.h"
#include "sdk/flow/schedule/task_routine.h"

namespace corvane {

class ConfigEngine;
class DiscoveryEngine;
class ServerConnector;
class LocalRegistry;
class ValueContext;

class Engine final {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Picks the plugins, initialises both product engines; the first failure ends it.
  SDKStatus InitFlowEngine(InitContext& init_context);
  // Loads the location and starts the periodic tasks.
  SDKStatus Start();
  // Stops every task routine and both product engines. Never fails; idempotent.
  SDKStatus Destroy();

  // A routine for `task`, kept until Destroy; its priority queue is null for ordinary tasks.
  std::pair<std::shared_ptr<BlockingQueue<schedule::PriorityTask>>, std::shared_ptr<schedule::TaskValues>> ScheduleTask(
      schedule::PeriodicTask task);

  ValueContext* GetContext() const { return value_ctx_; }
  const Configuration& GetConfiguration() const { return *configuration_; }

  ConfigEngine& Config() { return *config_; }
  DiscoveryEngine& Discovery() { return *discovery_; }

  // Hands a statistic to every reporter of the chain in order; the first failure is returned.
  SDKStatus SyncReportStat(MetricType type, const std::any& value);

 private:
  SDKStatus LoadLocation();

  const Configuration* configuration_ = nullptr;
  Supplier* plugins_ = nullptr;
  ValueContext* value_ctx_ = nullptr;

  // Shared by the periodic tasks and the discovery engine.
  std::shared_ptr<ServerConnector> connector_;
  std::shared_ptr<LocalRegistry> registry_;
  std::vector<std::shared_ptr<StatReporter>> reporter_chain_;
  ServerServices server_services_;

  std::unique_ptr<ConfigEngine> config_;
  std::unique_ptr<DiscoveryEngine> discovery_;

  Mutex routines_mu_;
  std::vector<std::shared_ptr<schedule::TaskRoutine>> task_routines_ GUARDED_BY(routines_mu_);  // in creation order
  std::atomic<bool> destroyed_{false};
};

}  // namespace corvane
