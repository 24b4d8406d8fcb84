// The periodic work every started engine runs: reporting the client to the
// server (and learning its location), reporting the SDK configuration
// statistic, and discovering the server's own service cluster.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/executor.h"
#include "corvane/config/configuration.h"
#include "corvane/service_key.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/contracts/statreporter/stat_reporter.h"
#include "sdk/flow/schedule/task_routine.h"
#include "sdk/model/value_context.h"

namespace corvane {

class DiscoveryEngine;
class Engine;

// The names the three task routines are created under.
inline constexpr const char* kClientReportTaskName = "clientReportTask";
inline constexpr const char* kConfigReportTaskName = "sdkConfigReportTask";
inline constexpr const char* kServerServiceTaskName = "syncGetServerService";
inline constexpr const char* kDiscoverServiceValueKey = "discoverService";
// The local registry file that keeps the last report answer, written by the request's
// PersistHandler and read by the report callback's constructor.
inline constexpr const char* kClientInfoFile = "client_info.json";

// The check periods and, for each task, the minimum time between two processings that Due
// enforces; each interval is twice its check period.
inline constexpr std::chrono::milliseconds kConfigReportCheckPeriod{150'000};
inline constexpr std::chrono::milliseconds kConfigReportInterval{300'000};
inline constexpr std::chrono::milliseconds kServerServiceCheckPeriod{2'500};
inline constexpr std::chrono::milliseconds kServerServiceInterval{5'000};

// Records a reported location in the value store, unless location providers decide it.
void SetCurrentLocation(const Configuration& config, ValueContext& values, const Location& location,
                        SDKErrorPtr last_error);

// Reports the client to the server and records the location the answer carries.
class ReportClientCallBack final : public schedule::PeriodicCallBack {
 public:
  ReportClientCallBack(std::shared_ptr<ServerConnector> connector, std::shared_ptr<LocalRegistry> registry,
                       std::vector<std::shared_ptr<StatReporter>> reporters, const Configuration& config,
                       ValueContext& values);
  // Closes the report group here too, covering a callback destroyed without an EventStop, since
  // queued report closures hold this.
  ~ReportClientCallBack() override { reports_->Close(); }
  schedule::TaskResult Process(const std::string& key, const schedule::TaskValue& value,
                               clock::TimePoint last_process_time) override;
  // EventStop closes the report group, so nothing reports after the task ends.
  void OnTaskEvent(schedule::TaskEvent event) override;

 private:
  // Sends one report and records the answered location, or an empty one with the error.
  void Report(const ReportClientRequest& request);

  // The reports themselves, after the wait for the connector: one at a time.
  const std::shared_ptr<TaskGroup> reports_ = std::make_shared<TaskGroup>();
  // True from the moment a report is handed to the connector until Report returns; while set,
  // Process starts no other report.
  const std::shared_ptr<std::atomic<bool>> reporting_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ServerConnector> connector_;
  std::shared_ptr<LocalRegistry> registry_;
  std::vector<std::shared_ptr<StatReporter>> reporters_;
  // Held by reference: the configuration and the value store must outlive this callback.
  const Configuration& config_;
  ValueContext& values_;
  // The least time between two reports, from the configuration's report interval.
  std::chrono::milliseconds interval_;
};

// Sends the SDK configuration statistic through the engine once per kConfigReportInterval.
class ConfigReportCallBack final : public schedule::PeriodicCallBack {
 public:
  explicit ConfigReportCallBack(Engine& engine) : engine_(engine) {}
  schedule::TaskResult Process(const std::string& key, const schedule::TaskValue& value,
                               clock::TimePoint last_process_time) override;
  void OnTaskEvent(schedule::TaskEvent) override {}

 private:
  // Held by reference: the engine must outlive this callback.
  Engine& engine_;
};

// Discovers the service named by the task's value and hands its instances and routing to the
// connector, ending once both come from the server.
class ServerServiceCallBack final : public schedule::PeriodicCallBack {
 public:
  ServerServiceCallBack(std::shared_ptr<ServerConnector> connector, DiscoveryEngine& engine)
      : connector_(std::move(connector)), engine_(engine) {}
  schedule::TaskResult Process(const std::string& key, const schedule::TaskValue& value,
                               clock::TimePoint last_process_time) override;
  void OnTaskEvent(schedule::TaskEvent) override {}

 private:
  // Receives the server updates after each successful fetch.
  std::shared_ptr<ServerConnector> connector_;
  // Held by reference: the engine must outlive this callback.
  DiscoveryEngine& engine_;
};

}  // namespace corvane
