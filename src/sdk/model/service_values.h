// The values the local registry hands out for a key of service data, and the
// per-service and per-instance local values that outlive new versions of an
// instance list.
//
// Every value is immutable once built and shared by pointer, so readers never
// lock; the only mutable parts are the cached clusters of an instance list
// (a hook for whoever groups instances for choosing) and the local values.
//
//   auto instances = registry->GetInstances(key, false, false);
//   for (const InstancePtr& instance : instances->GetInstances()) Use(*instance);   // sorted by id
//   if (instances->IsNotExists()) ...;   // the server says the service does not exist
//
// Clusters are built lazily by their user and dropped when statuses change:
//   auto clusters = instances->GetServiceClusters();
//   if (!clusters) instances->SetServiceClusters(clusters = BuildClusters(*instances));
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/instance.h"
#include "corvane/service_key.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace corvane {

class ServiceRouter;
class LoadBalancer;

// The outcome of comparing a pushed response with the cached value.
enum CachedStatus : int {
  CacheAdded = 1,
  CacheChanged = 2,
  CacheNotChanged = 3,
  CacheEmptyButNotChanged = 4,
  CacheDeleted = 5,
};

// The constant's name, e.g. "CacheAdded"; "unknown" for other values.
std::string_view CachedStatusToString(CachedStatus status);

// What every registry value tells about itself.
class RegistryValue {
 public:
  virtual ~RegistryValue() = default;
  virtual EventType GetType() const = 0;
  virtual std::string GetRevision() const = 0;
  // CRC-64 of the revision text; 0 for an empty revision.
  virtual std::uint64_t GetHashValue() const = 0;
  // False for the empty values returned while nothing usable is cached.
  virtual bool IsInitialized() const = 0;
  // True when the server answered that the resource does not exist.
  virtual bool IsNotExists() const = 0;
  // True while the value still comes from a backup file and the server has not confirmed it.
  virtual bool IsCacheLoaded() const = 0;
  // Cleared when the server answers "no change" for a value loaded from a backup file.
  virtual void ClearCacheLoaded() const {}
};

// Statuses the circuit breaker and the health checker keep for one instance.
enum class HealthCheckStatus : int { Unknown = 0, Healthy = 1, Dead = 2 };

// Per-instance state that survives new versions of the instance list as long
// as the instance id stays.
class InstanceLocalValue {
 public:
  std::shared_ptr<const CircuitBreakerStatus> GetCircuitBreakerStatus() const { return cb_status_.load(); }
  void SetCircuitBreakerStatus(std::shared_ptr<const CircuitBreakerStatus> status) {
    cb_status_.store(std::move(status));
  }
  HealthCheckStatus GetActiveDetectStatus() const { return detect_status_.load(); }
  void SetActiveDetectStatus(HealthCheckStatus status) { detect_status_.store(status); }

  // Data a plugin keeps for the instance (statistics windows and the like), by plugin id.
  std::any GetExtendedData(std::int32_t plugin_id) const;
  void SetExtendedData(std::int32_t plugin_id, std::any data);

 private:
  std::atomic<std::shared_ptr<const CircuitBreakerStatus>> cb_status_;
  std::atomic<HealthCheckStatus> detect_status_{HealthCheckStatus::Unknown};
  mutable Mutex mu_;
  std::map<std::int32_t, std::any> extended_ GUARDED_BY(mu_);
};

// Per-service state that plugins keep beside the cached instance list, by plugin id and by plugin type.
class ServiceLocalValue {
 public:
  std::any GetServiceDataByPluginId(std::int32_t plugin_id) const;
  void SetServiceDataByPluginId(std::int32_t plugin_id, std::any data);
  std::any GetServiceDataByPluginType(std::uint32_t plugin_type) const;
  void SetServiceDataByPluginType(std::uint32_t plugin_type, std::any data);

 private:
  mutable Mutex mu_;
  std::map<std::int32_t, std::any> by_id_ GUARDED_BY(mu_);
  std::map<std::uint32_t, std::any> by_type_ GUARDED_BY(mu_);
};

// The router chain and load balancer that serve a service's instances: set
// for system services and the "Corvane" namespace, empty otherwise.
struct SvcPluginValues {
  std::vector<std::shared_ptr<ServiceRouter>> Routers;
  std::shared_ptr<LoadBalancer> Loadbalancer;
};

// The instances grouped for choosing; built and owned by the code that chooses.
class ServiceClusters {
 public:
  virtual ~ServiceClusters() = default;
};

// The instance list of a service.
class ServiceInstances : public RegistryValue {
 public:
  EventType GetType() const override { return EventInstances; }
  // Sorted by instance id (byte order).
  virtual const std::vector<InstancePtr>& GetInstances() const = 0;
  // Nullptr when no instance has this id.
  virtual InstancePtr GetInstance(const std::string& id) const = 0;
  // Nullptr when no instance listens on host:port.
  virtual InstancePtr GetInstanceByAddress(const std::string& host, std::uint32_t port) const = 0;
  // Nullptr when no instance has this id.
  virtual std::shared_ptr<InstanceLocalValue> GetInstanceLocalValue(const std::string& id) const = 0;
  // Sum of the instances' weights.
  virtual std::uint64_t GetTotalWeight() const = 0;
  // The service's metadata as the server sent it.
  virtual const std::map<std::string, std::string>& GetMetadata() const = 0;
  virtual std::string GetNamespace() const = 0;
  virtual std::string GetService() const = 0;
  // Whether the list is of `revision`; unlike comparing GetRevision() it need not copy the text.
  virtual bool HasRevision(std::string_view revision) const { return GetRevision() == revision; }
  virtual const SvcPluginValues& GetPluginValues() const = 0;
  virtual std::shared_ptr<ServiceLocalValue> GetServiceLocalValue() const = 0;

  // Hook for the code that chooses instances: the clusters it built for this
  // list, nullptr until it stores some or after ReloadServiceClusters.
  std::shared_ptr<ServiceClusters> GetServiceClusters() const { return clusters_.load(); }
  void SetServiceClusters(std::shared_ptr<ServiceClusters> clusters) const { clusters_.store(std::move(clusters)); }
  // Drops the built clusters (statuses changed), so the next user rebuilds them.
  void ReloadServiceClusters() const { clusters_.store(nullptr); }

 private:
  mutable std::atomic<std::shared_ptr<ServiceClusters>> clusters_;
};

using ServiceInstancesPtr = std::shared_ptr<const ServiceInstances>;

// A rule of a service (routing, rate limiting, circuit breaking, fault detection).
class ServiceRule : public RegistryValue {
 public:
  // The rule message as received; nullptr for the empty rules.
  virtual const google::protobuf::Message* GetValue() const = 0;
  // Why the rule failed validation, empty when it passed.
  virtual std::string GetValidateError() const = 0;
};

using ServiceRulePtr = std::shared_ptr<const ServiceRule>;

// A list of services (answer to a services query).
class ServicesValue : public RegistryValue {
 public:
  EventType GetType() const override { return EventServices; }
  virtual const std::vector<ServiceInfo>& GetValue() const = 0;
};

using ServicesValuePtr = std::shared_ptr<const ServicesValue>;

}  // namespace corvane
