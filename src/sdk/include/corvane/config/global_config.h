/// @file
/// The global section (`global`): what every client context needs whatever it
/// is used for — the discovery connection, the built-in server clusters, call
/// time-outs and retries, statistics and event reporting, location providers and
/// the client's identity labels.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/connector_config.h"
#include "corvane/config/plugin_chain_config.h"
#include "corvane/config/setting_value.h"
#include "corvane/config/verify_errors.h"

namespace corvane {

/// Whether the client runs beside a local agent (global.system.mode).
///@{
using RunMode = int;
inline constexpr RunMode ModeNoAgent = 0;
inline constexpr RunMode ModeWithAgent = 1;
///@}

/// A server cluster found through discovery (discover, health-check, monitor).
class CORVANE_EXPORT ServerClusterConfigImpl {
 public:
  /// The `namespace` setting.
  ///@{
  const std::string& GetNamespace() const { return namespace_; }
  void SetNamespace(std::string ns) { namespace_ = std::move(ns); }
  ///@}
  /// The `service` setting.
  ///@{
  const std::string& GetService() const { return service_; }
  void SetService(std::string service) { service_ = std::move(service); }
  ///@}
  /// The `refreshInterval` setting.
  ///@{
  Duration GetRefreshInterval() const { return refresh_interval_.Get(); }
  void SetRefreshInterval(Duration interval) { refresh_interval_.Set(interval); }
  ///@}

  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Ok, or what failed the checks of this record.
  Status Verify() const;

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("namespace", self.namespace_);
    visit("service", self.service_);
    visit("refreshInterval", self.refresh_interval_);
  }

 private:
  std::string namespace_;
  std::string service_;
  Optional<Duration> refresh_interval_;
};

/// global.system
class CORVANE_EXPORT SystemConfigImpl {
 public:
  /// The `mode` setting.
  ///@{
  RunMode GetMode() const { return mode_; }
  void SetMode(RunMode mode) { mode_ = mode; }
  ///@}
  /// The `discoverCluster` record.
  ///@{
  ServerClusterConfigImpl& GetDiscoverCluster() { return discover_cluster_; }
  const ServerClusterConfigImpl& GetDiscoverCluster() const { return discover_cluster_; }
  ///@}
  /// The `healthCheckCluster` record.
  ///@{
  ServerClusterConfigImpl& GetHealthCheckCluster() { return health_check_cluster_; }
  const ServerClusterConfigImpl& GetHealthCheckCluster() const { return health_check_cluster_; }
  ///@}
  /// The `monitorCluster` record.
  ///@{
  ServerClusterConfigImpl& GetMonitorCluster() { return monitor_cluster_; }
  const ServerClusterConfigImpl& GetMonitorCluster() const { return monitor_cluster_; }
  ///@}

  /// Named values for the rule-based router, which looks here before the environment.
  std::optional<std::string> GetVariable(const std::string& key) const;
  /// The `variables` setting.
  void SetVariable(const std::string& key, std::string value) { variables_[key] = std::move(value); }
  /// Removes a named value.
  void UnsetVariable(const std::string& key) { variables_.erase(key); }
  /// The `variables` setting.
  const std::map<std::string, std::string>& GetVariables() const { return variables_; }

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("mode", self.mode_);
    visit("discoverCluster", self.discover_cluster_);
    visit("healthCheckCluster", self.health_check_cluster_);
    visit("monitorCluster", self.monitor_cluster_);
    visit("variables", self.variables_);
  }

 private:
  RunMode mode_ = ModeNoAgent;
  ServerClusterConfigImpl discover_cluster_;
  ServerClusterConfigImpl health_check_cluster_;
  ServerClusterConfigImpl monitor_cluster_;
  std::map<std::string, std::string> variables_;
};

/// global.api
class CORVANE_EXPORT APIConfigImpl {
 public:
  /// The `timeout` setting.
  ///@{
  Duration GetTimeout() const { return timeout_.Get(); }
  void SetTimeout(Duration timeout) { timeout_.Set(timeout); }
  ///@}
  /// The `bindIf` setting.
  ///@{
  const std::string& GetBindIntf() const { return bind_intf_; }
  void SetBindIntf(std::string intf) { bind_intf_ = std::move(intf); }
  ///@}
  /// The effective bind IP: `bindIP` when configured, else the address resolved
  /// from `bindIf`, or what the client context learned and stored here.
  const std::string& GetBindIP() const { return bind_ip_value_; }
  /// Stores the effective bind IP (the client context does, once it knows it).
  void SetBindIP(std::string bind_ip_value) { bind_ip_value_ = std::move(bind_ip_value); }
  /// The `bindIP` key as configured.
  const std::string& GetConfiguredBindIP() const { return bind_ip_; }
  /// The `bindIP` setting.
  void SetConfiguredBindIP(std::string bind_ip) { bind_ip_ = std::move(bind_ip); }
  /// The `reportInterval` setting.
  ///@{
  Duration GetReportInterval() const { return report_interval_.Get(); }
  void SetReportInterval(Duration interval) { report_interval_.Set(interval); }
  ///@}
  /// The `maxRetryTimes` setting.
  ///@{
  int GetMaxRetryTimes() const { return max_retry_times_; }
  void SetMaxRetryTimes(int times) { max_retry_times_ = times; }
  ///@}
  /// The `retryInterval` setting.
  ///@{
  Duration GetRetryInterval() const { return retry_interval_.Get(); }
  void SetRetryInterval(Duration interval) { retry_interval_.Set(interval); }
  ///@}

  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Stops at the first failure. Resolves `bindIf` into the effective bind IP
  /// when no `bindIP` is configured, hence not const.
  Status Verify();

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("timeout", self.timeout_);
    visit("bindIf", self.bind_intf_);
    visit("bindIP", self.bind_ip_);
    visit("reportInterval", self.report_interval_);
    visit("maxRetryTimes", self.max_retry_times_);
    visit("retryInterval", self.retry_interval_);
  }

 private:
  Optional<Duration> timeout_;
  std::string bind_intf_;
  std::string bind_ip_;
  std::string bind_ip_value_;
  Optional<Duration> report_interval_;
  int max_retry_times_ = 0;
  Optional<Duration> retry_interval_;
};

/// global.statReporter
class CORVANE_EXPORT StatReporterConfigImpl final : public PluginChainConfig {
 public:
  StatReporterConfigImpl() : PluginChainConfig(TypeStatReporter) {}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Ok, or what failed the checks of this record.
  Status Verify() const;
};

/// global.eventReporter: off unless switched on; its plugins are defaulted and
/// checked only while it is on.
class CORVANE_EXPORT EventReporterConfigImpl final : public PluginChainConfig {
 public:
  EventReporterConfigImpl() : PluginChainConfig(TypeEventReporter) {}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Ok, or what failed the checks of this record.
  Status Verify() const;
};

/// One entry of global.location.providers.
class CORVANE_EXPORT LocationProviderConfigImpl {
 public:
  /// The `type` setting.
  ///@{
  const std::string& GetType() const { return type_; }
  void SetType(std::string type) { type_ = std::move(type); }
  ///@}
  /// The `options` setting.
  ///@{
  const std::map<std::string, YAML::Node>& GetOptions() const { return options_; }
  void SetOptions(std::map<std::string, YAML::Node> options) { options_ = std::move(options); }
  ///@}

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("type", self.type_);
    visit("options", self.options_);
  }

 private:
  std::string type_;
  std::map<std::string, YAML::Node> options_;
};

/// global.location
class CORVANE_EXPORT LocationConfigImpl {
 public:
  /// The `providers` record.
  ///@{
  const std::vector<LocationProviderConfigImpl>& GetProviders() const { return providers_; }
  void SetProviders(std::vector<LocationProviderConfigImpl> providers) { providers_ = std::move(providers); }
  ///@}
  /// The first provider whose type is exactly `provider_type`, or nullptr.
  const LocationProviderConfigImpl* GetProvider(std::string_view provider_type) const;

  /// Ok, or what failed the checks of this record.
  Status Verify() const;

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("providers", self.providers_);
  }

 private:
  std::vector<LocationProviderConfigImpl> providers_;
};

/// global.client
class CORVANE_EXPORT ClientConfigImpl {
 public:
  /// The `id` setting.
  ///@{
  const std::string& GetID() const { return id_; }
  void SetID(std::string id) { id_ = std::move(id); }
  ///@}
  /// The `labels` setting.
  ///@{
  std::map<std::string, std::string> GetLabels() const { return labels_; }
  void SetLabels(std::map<std::string, std::string> labels) { labels_ = std::move(labels); }
  ///@}
  /// Adds or replaces the given labels, keeping the others.
  void AddLabels(const std::map<std::string, std::string>& labels);

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("id", self.id_);
    visit("labels", self.labels_);
  }

 private:
  std::string id_;
  std::map<std::string, std::string> labels_;
};

/// The `global` section: system, API, server connector, statistics and event reporters, location and client.
class CORVANE_EXPORT GlobalConfigImpl {
 public:
  /// The `system` record.
  ///@{
  SystemConfigImpl& GetSystem() { return system_; }
  const SystemConfigImpl& GetSystem() const { return system_; }
  ///@}
  /// The `api` record.
  ///@{
  APIConfigImpl& GetAPI() { return api_; }
  const APIConfigImpl& GetAPI() const { return api_; }
  ///@}
  /// The `serverConnector` record.
  ///@{
  ServerConnectorConfigImpl& GetServerConnector() { return server_connector_; }
  const ServerConnectorConfigImpl& GetServerConnector() const { return server_connector_; }
  ///@}
  /// The `statReporter` record.
  ///@{
  StatReporterConfigImpl& GetStatReporter() { return stat_reporter_; }
  const StatReporterConfigImpl& GetStatReporter() const { return stat_reporter_; }
  ///@}
  /// The `eventReporter` record.
  ///@{
  EventReporterConfigImpl& GetEventReporter() { return event_reporter_; }
  const EventReporterConfigImpl& GetEventReporter() const { return event_reporter_; }
  ///@}
  /// The `location` record.
  ///@{
  LocationConfigImpl& GetLocation() { return location_; }
  const LocationConfigImpl& GetLocation() const { return location_; }
  ///@}
  /// The `client` record.
  ///@{
  ClientConfigImpl& GetClient() { return client_; }
  const ClientConfigImpl& GetClient() const { return client_; }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check();
  /// Ok, or what failed the checks of this record.
  Status Verify() { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("system", self.system_);
    visit("api", self.api_);
    visit("serverConnector", self.server_connector_);
    visit("statReporter", self.stat_reporter_);
    visit("eventReporter", self.event_reporter_);
    visit("location", self.location_);
    visit("client", self.client_);
  }

 private:
  SystemConfigImpl system_;
  APIConfigImpl api_;
  ServerConnectorConfigImpl server_connector_;
  StatReporterConfigImpl stat_reporter_;
  EventReporterConfigImpl event_reporter_;
  LocationConfigImpl location_;
  ClientConfigImpl client_;
};

}  // namespace corvane
