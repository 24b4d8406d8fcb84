// The local registry contract: the client's in-memory store of service data
// (instance lists, rules, service lists, each under a ServiceEventKey) with
// its backup files, and the backup directory for other messages such as the
// client report's last answer.
//
// Get... never blocks and never contacts the server; Load... starts fetching
// and returns a notifier that fires with the first answer (or failure):
//
//   auto instances = registry->GetInstances(key, false, false);
//   if (!instances->IsInitialized()) {
//     auto notifier = registry->LoadInstances(key);
//     if (notifier.ok()) (*notifier)->WaitUntil(deadline);
//     instances = registry->GetInstances(key, false, false);
//   }
//   (void)registry->PersistMessage("client_info.json", response);
#pragma once

#include <google/protobuf/message.h>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/contracts/notifier.h"
#include "sdk/contracts/plugin.h"
#include "sdk/model/service_values.h"

namespace corvane {

// Property names of UpdateInstances.
inline constexpr const char* PropertyHealthCheckStatus = "HealthCheckStatus";  // HealthCheckStatus
inline constexpr const char* PropertyCircuitBreakerStatus =
    "CircuitBreakerStatus";  // std::shared_ptr<const CircuitBreakerStatus>

struct InstanceProperties {
  std::string ID;  // or, when empty, Host and Port
  std::string Host;
  std::uint32_t Port = 0;
  std::map<std::string, std::any> Properties;
};

struct ServiceUpdateRequest {
  ServiceKey Key;
  std::vector<InstanceProperties> Properties;
};

class LocalRegistry : public virtual Plugin {
 public:
  // The cached list when the server pushed data for it, `include_cache` is
  // set, or fresh enough backup data may be used; else the empty list. Unless
  // `is_internal_request`, the read counts as a visit (keeps the data from expiring).
  virtual ServiceInstancesPtr GetInstances(const ServiceKey& key, bool include_cache, bool is_internal_request) = 0;
  virtual SDKResult<std::shared_ptr<Notifier>> LoadInstances(const ServiceKey& key) = 0;
  // Stores health-check and circuit-breaker statuses of cached instances.
  virtual SDKStatus UpdateInstances(const ServiceUpdateRequest& request) = 0;

  virtual ServiceRulePtr GetServiceRouteRule(const ServiceKey& key, bool include_cache) = 0;
  virtual SDKResult<std::shared_ptr<Notifier>> LoadServiceRouteRule(const ServiceKey& key) = 0;
  virtual ServiceRulePtr GetServiceRateLimitRule(const ServiceKey& key, bool include_cache) = 0;
  virtual SDKResult<std::shared_ptr<Notifier>> LoadServiceRateLimitRule(const ServiceKey& key) = 0;
  virtual ServiceRulePtr GetServiceRule(const ServiceEventKey& key, bool include_cache) = 0;
  virtual SDKResult<std::shared_ptr<Notifier>> LoadServiceRule(const ServiceEventKey& key) = 0;
  virtual ServicesValuePtr GetServicesByMeta(const ServiceKey& key, bool include_cache) = 0;
  virtual SDKResult<std::shared_ptr<Notifier>> LoadServices(const ServiceKey& key) = 0;

  // A watched key never expires; watches are counted.
  virtual void WatchService(const ServiceEventKey& key) = 0;
  virtual void UnwatchService(const ServiceEventKey& key) = 0;

  // Stores `message` as `file` in the backup directory, off the caller's path;
  // the message is copied, so the caller may change it at once.
  virtual SDKStatus PersistMessage(const std::string& file, const google::protobuf::Message& message) = 0;
  // Reads `file` from the backup directory into `message`.
  virtual SDKStatus LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) = 0;
};

// Registers the localRegistry type's interface check and proxy, once per process.
void RegisterLocalRegistryType();

}  // namespace corvane
