// In-memory instances and instance lists for load balancer and engine tests.
//
//   auto list = FakeServiceInstances::Make({"ns", "svc"}, "rev-1", {
//       FakeInstance::Make("a", "10.0.0.1", 80, 100),
//       FakeInstance::Make("b", "10.0.0.2", 80, 300)});
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/instance.h"
#include "sdk/model/service_values.h"

namespace corvane::testing {

// A test Instance whose getters read public fields that tests set directly. Priority, TTL,
// protocol, version, logic set and VPC are fixed at zero or empty, and health check is reported as
// off.
class FakeInstance final : public Instance {
 public:
  // Make sets only identity, address and weight; ns and service stay empty until
  // FakeServiceInstances::Make fills them in.
  static std::shared_ptr<FakeInstance> Make(std::string id, std::string host, std::uint32_t port,
                                            std::uint32_t weight) {
    auto instance = std::make_shared<FakeInstance>();
    instance->id = std::move(id);
    instance->host = std::move(host);
    instance->port = port;
    instance->weight = weight;
    return instance;
  }

  std::string GetId() const override { return id; }
  std::string GetHost() const override { return host; }
  std::uint32_t GetPort() const override { return port; }
  std::string GetNamespace() const override { return ns; }
  std::string GetService() const override { return service; }
  std::uint32_t GetWeight() const override { return weight; }
  std::uint32_t GetPriority() const override { return 0; }
  std::string GetProtocol() const override { return ""; }
  std::string GetVersion() const override { return ""; }
  std::string GetRevision() const override { return revision; }
  std::map<std::string, std::string> GetMetadata() const override { return metadata; }
  std::string GetRegion() const override { return region; }
  std::string GetZone() const override { return zone; }
  std::string GetCampus() const override { return campus; }
  // The IDC is answered from the campus field; there is no separate IDC field.
  std::string GetIDC() const override { return campus; }
  std::string GetLogicSet() const override { return ""; }
  std::string GetVpcId() const override { return ""; }
  std::int64_t GetTtl() const override { return 0; }
  bool IsHealthy() const override { return healthy; }
  bool IsIsolated() const override { return isolated; }
  bool IsEnableHealthCheck() const override { return false; }
  // Null unless a test assigns breaker.
  std::shared_ptr<const CircuitBreakerStatus> GetCircuitBreakerStatus() const override { return breaker; }

  std::string id, host, ns, service, revision, region, zone, campus;
  std::uint32_t port = 0;
  std::uint32_t weight = 0;
  bool healthy = true;
  bool isolated = false;
  std::map<std::string, std::string> metadata;
  std::shared_ptr<const CircuitBreakerStatus> breaker;
};

// A test ServiceInstances whose defaults are initialized, existing and not loaded from cache; the
// plugin values, metadata and lookups come from plain fields.
class FakeServiceInstances final : public ServiceInstances {
 public:
  // Sorts `instances` by id, as the registry does.
  static std::shared_ptr<FakeServiceInstances> Make(ServiceKey key, std::string revision,
                                                    std::vector<std::shared_ptr<FakeInstance>> instances) {
    auto list = std::make_shared<FakeServiceInstances>();
    list->key = std::move(key);
    list->revision = std::move(revision);
    // std::sort is not stable, so instances with equal ids may come out in any order.
    std::sort(instances.begin(), instances.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    for (auto& instance : instances) {
      // This writes into the shared FakeInstance objects the caller passed in, so an instance
      // placed in two lists carries the key of the later one.
      instance->ns = list->key.Namespace;
      instance->service = list->key.Service;
      // Summed into a 64-bit total, so many 32-bit weights cannot overflow it; weights 100 and 300
      // give 400. Unhealthy and isolated instances count too.
      list->total_weight += instance->weight;
      list->instances.push_back(std::move(instance));
    }
    return list;
  }

  std::string GetRevision() const override { return revision; }
  // Derived from the revision alone, so two lists with the same revision hash alike whatever their
  // instances.
  std::uint64_t GetHashValue() const override { return std::hash<std::string>{}(revision); }
  bool IsInitialized() const override { return initialized; }
  bool IsNotExists() const override { return not_exists; }
  bool IsCacheLoaded() const override { return cache_loaded; }
  const std::vector<InstancePtr>& GetInstances() const override { return instances; }
  // Linear scan that returns the first instance with this id, or nullptr when none matches.
  InstancePtr GetInstance(const std::string& id) const override {
    for (const auto& instance : instances) {
      if (instance->GetId() == id) return instance;
    }
    return nullptr;
  }
  // Returns the first instance matching both host and port, or nullptr.
  InstancePtr GetInstanceByAddress(const std::string& host, std::uint32_t port) const override {
    for (const auto& instance : instances) {
      if (instance->GetHost() == host && instance->GetPort() == port) return instance;
    }
    return nullptr;
  }
  // No per-instance or per-service local values exist in this fake; both getters return nullptr.
  std::shared_ptr<InstanceLocalValue> GetInstanceLocalValue(const std::string&) const override { return nullptr; }
  std::uint64_t GetTotalWeight() const override { return total_weight; }
  const std::map<std::string, std::string>& GetMetadata() const override { return metadata; }
  std::string GetNamespace() const override { return key.Namespace; }
  std::string GetService() const override { return key.Service; }
  const SvcPluginValues& GetPluginValues() const override { return plugin_values; }
  std::shared_ptr<ServiceLocalValue> GetServiceLocalValue() const override { return nullptr; }

  ServiceKey key;
  std::string revision;
  std::vector<InstancePtr> instances;
  // Set only by Make; instances pushed onto the list afterwards do not change it.
  std::uint64_t total_weight = 0;
  std::map<std::string, std::string> metadata;
  SvcPluginValues plugin_values;
  bool initialized = true;
  bool not_exists = false;
  bool cache_loaded = false;
};

}  // namespace corvane::testing
