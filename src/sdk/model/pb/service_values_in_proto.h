// Registry values built from a discovery response: the instance list of a
// service, a rule of a service and a list of services, plus the empty values
// returned while nothing usable is cached.
//
//   auto response = std::make_shared<const v1::DiscoverResponse>(std::move(received));
//   auto instances = NewServiceInstancesInProto(response, /*previous=*/old, svc_local, plugin_values, false);
//   instances->GetInstances();   // sorted by id; local values taken over from `old` by id
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "response.pb.h"
#include "sdk/model/service_values.h"

namespace corvane::localregistry {

using DiscoverResponsePtr = std::shared_ptr<const v1::DiscoverResponse>;

// One instance of a response; keeps the response alive.
class InstanceInProto final : public Instance {
 public:
  InstanceInProto(DiscoverResponsePtr response, const v1::Instance* instance,
                  std::shared_ptr<InstanceLocalValue> local_value);

  std::string GetId() const override { return instance_->id().value(); }
  std::string GetHost() const override { return instance_->host().value(); }
  std::uint32_t GetPort() const override { return instance_->port().value(); }
  std::string GetNamespace() const override;
  std::string GetService() const override;
  std::uint32_t GetWeight() const override { return instance_->weight().value(); }
  std::uint32_t GetPriority() const override { return instance_->priority().value(); }
  std::string GetProtocol() const override { return instance_->protocol().value(); }
  std::string GetVersion() const override { return instance_->version().value(); }
  std::string GetRevision() const override { return instance_->revision().value(); }
  std::map<std::string, std::string> GetMetadata() const override;
  std::string GetRegion() const override { return instance_->location().region().value(); }
  std::string GetZone() const override { return instance_->location().zone().value(); }
  std::string GetCampus() const override { return instance_->location().campus().value(); }
  std::string GetIDC() const override { return instance_->location().campus().value(); }
  std::string GetLogicSet() const override { return instance_->logic_set().value(); }
  std::string GetVpcId() const override { return instance_->vpc_id().value(); }
  std::int64_t GetTtl() const override { return instance_->health_check().heartbeat().ttl().value(); }
  bool IsHealthy() const override { return instance_->healthy().value(); }
  bool IsIsolated() const override { return instance_->isolate().value(); }
  bool IsEnableHealthCheck() const override { return instance_->enable_health_check().value(); }
  std::shared_ptr<const CircuitBreakerStatus> GetCircuitBreakerStatus() const override {
    return local_value_->GetCircuitBreakerStatus();
  }

  const std::shared_ptr<InstanceLocalValue>& LocalValue() const { return local_value_; }
  const v1::Instance& Message() const { return *instance_; }

 private:
  DiscoverResponsePtr response_;
  const v1::Instance* instance_;
  std::shared_ptr<InstanceLocalValue> local_value_;
};

class ServiceInstancesInProto final : public ServiceInstances {
 public:
  // `previous` (may be nullptr) hands over the local values of instances whose id stays.
  ServiceInstancesInProto(DiscoverResponsePtr response, const ServiceInstances* previous,
                          std::shared_ptr<ServiceLocalValue> svc_local_value, SvcPluginValues plugin_values,
                          bool cache_loaded);

  std::string GetRevision() const override { return revision_; }
  bool HasRevision(std::string_view revision) const override { return revision_ == revision; }
  std::uint64_t GetHashValue() const override { return hash_value_; }
  bool IsInitialized() const override { return initialized_; }
  bool IsNotExists() const override { return not_exists_; }
  bool IsCacheLoaded() const override { return cache_loaded_.load(); }
  void ClearCacheLoaded() const override { cache_loaded_.store(false); }

  const std::vector<InstancePtr>& GetInstances() const override { return instances_; }
  InstancePtr GetInstance(const std::string& id) const override;
  InstancePtr GetInstanceByAddress(const std::string& host, std::uint32_t port) const override;
  std::shared_ptr<InstanceLocalValue> GetInstanceLocalValue(const std::string& id) const override;
  std::uint64_t GetTotalWeight() const override { return total_weight_; }
  const std::map<std::string, std::string>& GetMetadata() const override { return metadata_; }
  std::string GetNamespace() const override { return namespace_; }
  std::string GetService() const override { return service_; }
  const SvcPluginValues& GetPluginValues() const override { return plugin_values_; }
  std::shared_ptr<ServiceLocalValue> GetServiceLocalValue() const override { return svc_local_value_; }

  // The response the list was built from; nullptr for the empty list.
  const DiscoverResponsePtr& Response() const { return response_; }

 private:
  friend ServiceInstancesPtr EmptyServiceInstances();
  ServiceInstancesInProto() = default;

  DiscoverResponsePtr response_;
  std::string namespace_;
  std::string service_;
  std::string revision_;
  std::uint64_t hash_value_ = 0;
  bool initialized_ = false;
  bool not_exists_ = false;
  mutable std::atomic<bool> cache_loaded_{false};
  std::vector<InstancePtr> instances_;
  std::unordered_map<std::string, std::shared_ptr<const InstanceInProto>> by_id_;
  std::unordered_map<std::string, std::string> address_to_id_;
  std::uint64_t total_weight_ = 0;
  std::map<std::string, std::string> metadata_;
  std::shared_ptr<ServiceLocalValue> svc_local_value_;
  SvcPluginValues plugin_values_;
};

// A rule of a service. The rule message is the part of the response that
// matches the event type (routing, rateLimit, circuitBreaker, faultDetector).
class ServiceRuleInProto final : public ServiceRule {
 public:
  ServiceRuleInProto(DiscoverResponsePtr response, EventType type, bool cache_loaded);

  EventType GetType() const override { return type_; }
  std::string GetRevision() const override { return revision_; }
  std::uint64_t GetHashValue() const override { return hash_value_; }
  bool IsInitialized() const override { return initialized_; }
  bool IsNotExists() const override { return not_exists_; }
  bool IsCacheLoaded() const override { return cache_loaded_.load(); }
  void ClearCacheLoaded() const override { cache_loaded_.store(false); }
  const google::protobuf::Message* GetValue() const override { return value_; }
  std::string GetValidateError() const override { return validate_error_; }

  const DiscoverResponsePtr& Response() const { return response_; }

 private:
  friend ServiceRulePtr EmptyServiceRule(EventType type, bool initialized);
  ServiceRuleInProto() = default;

  DiscoverResponsePtr response_;
  EventType type_ = EventRouting;
  const google::protobuf::Message* value_ = nullptr;
  std::string revision_;
  std::uint64_t hash_value_ = 0;
  bool initialized_ = false;
  bool not_exists_ = false;
  mutable std::atomic<bool> cache_loaded_{false};
  std::string validate_error_;
};

class ServicesProto final : public ServicesValue {
 public:
  ServicesProto(DiscoverResponsePtr response, bool cache_loaded);

  std::string GetRevision() const override { return revision_; }
  std::uint64_t GetHashValue() const override { return hash_value_; }
  bool IsInitialized() const override { return initialized_; }
  bool IsNotExists() const override { return not_exists_; }
  bool IsCacheLoaded() const override { return cache_loaded_.load(); }
  void ClearCacheLoaded() const override { cache_loaded_.store(false); }
  const std::vector<ServiceInfo>& GetValue() const override { return services_; }

  const DiscoverResponsePtr& Response() const { return response_; }

 private:
  friend ServicesValuePtr EmptyServices();
  ServicesProto() = default;

  DiscoverResponsePtr response_;
  std::vector<ServiceInfo> services_;
  std::string revision_;
  std::uint64_t hash_value_ = 0;
  bool initialized_ = false;
  bool not_exists_ = false;
  mutable std::atomic<bool> cache_loaded_{false};
};

// The empty, not initialised instance list.
ServiceInstancesPtr EmptyServiceInstances();
// The empty rule; `initialized` is set for the one returned after the stream
// could not be opened, so that waiters stop waiting.
ServiceRulePtr EmptyServiceRule(EventType type, bool initialized);
ServicesValuePtr EmptyServices();

// The response a registry value was built from, or nullptr.
DiscoverResponsePtr ResponseOf(const RegistryValue& value);

}  // namespace corvane::localregistry
