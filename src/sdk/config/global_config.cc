/*
 * Builds the global part of the settings: API call settings, server clusters, stat and event
 * reporters, location providers and client labels. It follows the same Init, SetDefault and Check
 * steps as the consumer side. GlobalConfigImpl drives each part and collects their failures into
 * one VerifyErrors. APIConfigImpl::Verify also resolves the bound address from an interface name
 * and stores it, so it changes state and the global Check is not const.
 */
#include "corvane/config/global_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "corvane/base/duration_text.h"
#include "sdk/config/config_warnings.h"
#include "sdk/model/net_util.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kDefaultAPITimeout = seconds(1);
constexpr Duration kDefaultReportInterval = minutes(2);
constexpr int kDefaultMaxRetryTimes = 1;
constexpr Duration kDefaultRetryInterval = seconds(1);
constexpr Duration kMinRetryInterval = seconds(1);

constexpr Duration kDefaultClusterRefreshInterval = seconds(60);
constexpr Duration kMinClusterRefreshInterval = milliseconds(100);

const char* const kMonitorNamespace = "Corvane";
const char* const kMonitorService = "corvane.monitor";
const char* const kDefaultStatReporter = "prometheus";

}  // namespace

void ServerClusterConfigImpl::SetDefault() { refresh_interval_.SetDefault(kDefaultClusterRefreshInterval); }

Status ServerClusterConfigImpl::Verify() const {
  VerifyErrors errs;
  // Unlike most checks here, an unset interval is an error; after SetDefault it is 60 s.
  if (!refresh_interval_.IsSet() || refresh_interval_.Get() < kMinClusterRefreshInterval) {
    errs.Add(fmt::format("refreshInterval can not be empty and must greater than {}",
                         FormatGoDuration(kMinClusterRefreshInterval)));
  }
  // No failure gives ok; otherwise the failure becomes the returned Status.
  return errs.ToStatus();
}

// Returns a copy of the value, or nullopt when the key is absent.
std::optional<std::string> SystemConfigImpl::GetVariable(const std::string& key) const {
  auto it = variables_.find(key);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

// Only the monitor cluster is given a namespace and service; the other two start empty, so
// GetServerServices leaves them out until they are configured.
void SystemConfigImpl::Init() {
  *this = SystemConfigImpl();
  monitor_cluster_.SetNamespace(kMonitorNamespace);
  monitor_cluster_.SetService(kMonitorService);
}

void SystemConfigImpl::SetDefault() {
  // The only default a cluster gets is its refresh interval.
  for (ServerClusterConfigImpl* cluster : {&discover_cluster_, &health_check_cluster_, &monitor_cluster_}) {
    cluster->SetDefault();
  }
}

VerifyErrors SystemConfigImpl::Check() const {
  VerifyErrors errs;
  if (mode_ != ModeNoAgent && mode_ != ModeWithAgent) {
    errs.Add(fmt::format("global.api.mode={} is invalid, you can use no-agent({}) or with-agent({})", mode_,
                         ModeNoAgent, ModeWithAgent));
  }
  const std::pair<const char*, const ServerClusterConfigImpl*> clusters[] = {
      {"discoverCluster", &discover_cluster_},
      {"healthCheckCluster", &health_check_cluster_},
      {"monitorCluster", &monitor_cluster_},
  };
  // Every cluster is checked; each failure is prefixed with its key, for example
  // "serverClusters.monitorCluster".
  for (const auto& [key, cluster] : clusters) {
    if (auto st = cluster->Verify(); !st.ok()) {
      errs.Add(fmt::format("fail to verify serverClusters.{}, error is {}", key, st.error().message()));
    }
  }
  return errs;
}

void APIConfigImpl::SetDefault() {
  timeout_.SetDefault(kDefaultAPITimeout);
  report_interval_.SetDefault(kDefaultReportInterval);
  FillIfZero(max_retry_times_, kDefaultMaxRetryTimes);
  retry_interval_.SetDefault(kDefaultRetryInterval);
  // bind_ip_value_ is the address in use: an explicit bind_ip_ goes there at once, otherwise
  // Verify may fill it from the interface.
  if (!bind_ip_.empty()) bind_ip_value_ = bind_ip_;
}

Status APIConfigImpl::Verify() {
  // Only negative counts fail; 0 passes.
  if (max_retry_times_ < 0) return Fail("global.api.maxRetryTimes must be greater than 0");
  // An explicit IP takes precedence: the interface is looked up only when no IP is given.
  if (bind_ip_.empty()) {
    if (!bind_intf_.empty()) {
      auto ip = model::GetIP(bind_intf_);
      if (!ip.ok()) {
        return Fail(
            fmt::format("can not get ip from provided bind interface {}, err is {}", bind_intf_, ip.error().message()));
      }
      bind_ip_value_ = std::move(*ip);
    } else {
      // With neither given this only warns and Verify goes on.
      WarnConfig("no IP or interface name configured");
    }
  }
  // Runs after the address lookup, so bind_ip_value_ may already be filled when this fails.
  if (retry_interval_.IsSet() && retry_interval_.Get() < kMinRetryInterval) {
    return Fail(fmt::format("global.api.retryInterval must be greater than {}", FormatGoDuration(kMinRetryInterval)));
  }
  return Ok();
}

void StatReporterConfigImpl::Init() {
  *this = StatReporterConfigImpl();
  plugin_.Init();
}

void StatReporterConfigImpl::SetDefault() {
  enable_.SetDefault(true);
  // The default chain holds a single "prometheus" reporter.
  FillIfZero(chain_, {kDefaultStatReporter});
  plugin_.SetDefault();
}

Status StatReporterConfigImpl::Verify() const { return plugin_.Verify(); }

void EventReporterConfigImpl::Init() {
  *this = EventReporterConfigImpl();
  plugin_.Init();
}

// Settings of a reporter that is off are neither defaulted nor checked. Only an
// enabled reporter defaults its plugins, so that a reporter switched off by
// defaulting stays untouched however often defaulting runs.
void EventReporterConfigImpl::SetDefault() {
  enable_.SetDefault(false);
  if (enable_.Get()) plugin_.SetDefault();
}

Status EventReporterConfigImpl::Verify() const {
  // An unset flag counts as disabled, so nothing is verified.
  if (!enable_.GetOr(false)) return Ok();
  return plugin_.Verify();
}

// Linear search by type; the first match wins, null when none.
const LocationProviderConfigImpl* LocationConfigImpl::GetProvider(std::string_view provider_type) const {
  auto it = std::find_if(providers_.begin(), providers_.end(),
                         [&](const LocationProviderConfigImpl& p) { return p.GetType() == provider_type; });
  return it == providers_.end() ? nullptr : &*it;
}

Status LocationConfigImpl::Verify() const {
  // Any provider whose type is empty fails the check.
  if (GetProvider("") != nullptr) return Fail("type is empty");
  return Ok();
}

void ClientConfigImpl::AddLabels(const std::map<std::string, std::string>& labels) {
  // A key already present takes the new value.
  for (const auto& [key, value] : labels) labels_.insert_or_assign(key, value);
}

// api_ and location_ are reset only by the assignment; they have no Init of their own.
void GlobalConfigImpl::Init() {
  *this = GlobalConfigImpl();
  system_.Init();
  server_connector_.Init();
  stat_reporter_.Init();
  event_reporter_.Init();
}

void GlobalConfigImpl::SetDefault() {
  api_.SetDefault();
  server_connector_.SetDefault();
  system_.SetDefault();
  stat_reporter_.SetDefault();
  event_reporter_.SetDefault();
}

VerifyErrors GlobalConfigImpl::Check() {
  VerifyErrors errs;
  errs.Merge(server_connector_.Check());
  errs.Add(api_.Verify());
  errs.Merge(system_.Check());
  errs.Add(stat_reporter_.Verify());
  errs.Add(location_.Verify());
  errs.Add(event_reporter_.Verify());
  return errs;
}

}  // namespace corvane
