// Clusters: the groups of a service's instances that routing hands to a load
// balancer, and the criteria of one choice.
//
// Every instance list of a service gets one SvcClusters (stored on the list
// through its clusters hook), which caches a ClusterValue per ClusterKey: the
// instances matching the key's metadata and location, split into the instance
// sets a load balancer picks from. A new instance list brings new clusters, so
// nothing built here ever changes.
//
//   auto svc_clusters = SvcClusters::Of(*instances);
//   auto cluster = NewCluster(svc_clusters, nullptr);   // no constraints: all instances
//   Criteria criteria{.HashKey = "user-1", .Cluster = cluster};
//   const InstanceSet& targets = cluster->GetTargetSet();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/instance.h"
#include "corvane/location.h"
#include "sdk/cluster/instance_set.h"
#include "sdk/model/service_values.h"

namespace corvane {

struct ClusterKey {
  std::string ComposedMetaValue;  // the metadata constraints as one text
  corvane::Location Location;

  // {ComposedMetaValue: <text>, Location: <location>}
  std::string String() const;
  friend bool operator==(const ClusterKey&, const ClusterKey&) = default;
  friend bool operator<(const ClusterKey& a, const ClusterKey& b);
};

// The instances of one ClusterKey, split into the sets a choice may use.
class ClusterValue {
 public:
  // Visits `instances` in list order; keeps those `matches` accepts.
  template <typename Match>
  ClusterValue(const std::vector<InstancePtr>& instances, Match&& matches) {
    for (std::size_t i = 0; i < instances.size(); ++i) {
      if (matches(*instances[i])) AddInstance(i, instances[i]);
    }
  }
  ClusterValue(const ClusterValue&) = delete;
  ClusterValue& operator=(const ClusterValue&) = delete;

  const InstanceSet& GetAllInstances() const { return all_; }
  // Not isolated, weight above 0.
  const InstanceSet& GetSelectableInstances() const { return selectable_; }
  // Selectable and healthy.
  const InstanceSet& GetSelectableInstancesWithoutUnhealthy() const { return selectable_healthy_; }
  // Selectable, healthy, circuit breaker not open.
  const InstanceSet& GetAvailableInstances() const { return available_; }
  // Available, circuit breaker absent or closed (not half-open).
  const InstanceSet& GetHealthyInstances() const { return healthy_; }

 private:
  void AddInstance(std::size_t index, const InstancePtr& instance);

  InstanceSet all_;
  InstanceSet selectable_;
  InstanceSet selectable_healthy_;
  InstanceSet available_;
  InstanceSet healthy_;
};

class Cluster;
using ClusterPtr = std::shared_ptr<Cluster>;

// Names one router chain with some of its routers switched on: the chain's
// number (unique in the process) and one bit per router.
struct RouteKey {
  std::uint64_t Chain = 0;
  std::uint64_t Enabled = 0;
  friend auto operator<=>(const RouteKey&, const RouteKey&) = default;
};

// The clusters of one version of a service's instance list.
class SvcClusters final : public ServiceClusters {
 public:
  explicit SvcClusters(const ServiceInstances& instances);
  // Clusters over `members`, a part of `instances` (what routing let through);
  // kept by its user, never stored on the list.
  SvcClusters(const ServiceInstances& instances, std::vector<InstancePtr> members);
  ~SvcClusters() override;

  // The clusters stored on `instances`, created and stored there the first time.
  static std::shared_ptr<const SvcClusters> Of(const ServiceInstances& instances);

  const ServiceKey& GetServiceKey() const { return service_key_; }
  const std::string& GetRevision() const { return revision_; }
  const std::vector<InstancePtr>& GetInstances() const { return instances_; }
  // Read from the service's metadata "internal-enable-nearby" and "internal-canary".
  bool IsNearbyEnabled() const { return nearby_enabled_; }
  bool IsCanaryEnabled() const { return canary_enabled_; }

  // The value of `cluster`'s key, built once and shared by every cluster with that key.
  std::shared_ptr<const ClusterValue> GetClusterValue(const Cluster& cluster) const;

  // What the chain `key` let through this list, when stored: a null pointer
  // stands for every instance (these clusters themselves).
  std::optional<std::shared_ptr<const SvcClusters>> FindRouted(const RouteKey& key) const;
  // Keeps `routed` (null: every instance) for `key` as long as the list lives.
  // Only for chains whose every router answers from its input alone.
  void StoreRouted(const RouteKey& key, std::shared_ptr<const SvcClusters> routed) const;

  // The cluster over `clusters` for choices constrained by `metadata`, built
  // once and then shared by every such choice, so a warm choice allocates no
  // cluster. A shared cluster is never changed after it is built, which is
  // why the half-open switch a load balancer wants is part of the key. The
  // pointer keeps `clusters` alive. Null once kMaxSharedClusters distinct
  // constraints hold one (callers then build a cluster of their own).
  static ClusterPtr SharedCluster(const std::shared_ptr<const SvcClusters>& clusters,
                                  const std::map<std::string, std::string>& metadata, bool include_half_open);
  static constexpr std::size_t kMaxSharedClusters = 64;

 private:
  ClusterPtr FindOrBuildShared(const std::shared_ptr<const SvcClusters>& self,
                               const std::map<std::string, std::string>& metadata, bool include_half_open) const;

  ServiceKey service_key_;
  std::string revision_;
  std::vector<InstancePtr> instances_;
  bool nearby_enabled_ = false;
  bool canary_enabled_ = false;

  mutable Mutex mu_;
  mutable std::map<ClusterKey, std::shared_ptr<const ClusterValue>> values_ GUARDED_BY(mu_);
  // What each chain let through, read on every warm call: an append-only
  // list that readers walk without a lock.
  struct RoutedEntry {
    RouteKey Key;
    std::shared_ptr<const SvcClusters> Routed;
    const RoutedEntry* Next = nullptr;
  };
  mutable std::atomic<const RoutedEntry*> routed_{nullptr};
  mutable std::vector<std::unique_ptr<const RoutedEntry>> routed_storage_ GUARDED_BY(mu_);
  // The shared clusters without metadata, by half-open switch, read without a lock.
  mutable std::atomic<Cluster*> plain_[2] = {nullptr, nullptr};
  mutable std::map<std::map<std::string, std::string>, Cluster*> shared_[2] GUARDED_BY(mu_);
  mutable std::vector<std::unique_ptr<Cluster>> shared_storage_ GUARDED_BY(mu_);
};

// The routed group of instances one choice works on.
class Cluster {
 public:
  explicit Cluster(std::shared_ptr<const SvcClusters> svc_clusters);

  // Adds `value` to the accepted values of metadata `key`.
  void AddMetadata(const std::string& key, const std::string& value);
  void SetLocation(const Location& location);

  const ClusterKey& GetClusterKey() const { return key_; }
  // The one key and value when there is exactly one constraint.
  const std::pair<std::string, std::string>& GetMetaComposedValue() const { return meta_composed_value_; }
  const std::map<std::string, std::set<std::string>>& GetMetadata() const { return metadata_; }
  int GetMetaCount() const { return meta_count_; }
  const SvcClusters& GetClusters() const { return *svc_clusters_; }
  // The instance list revision the cluster was built on.
  const std::string& GetRevision() const { return svc_clusters_->GetRevision(); }

  bool HasLimitedInstances = false;
  bool MissLocationInstances = false;
  std::string LocationMatchInfo;
  // Whether half-open instances (circuit breaker probing) may be chosen.
  bool IncludeHalfOpen = false;
  // Whether the cluster goes back to its pool after one choice.
  bool Reuse = false;

  // The cluster's instances, looked up once.
  const ClusterValue& GetClusterValue() const;
  // What a load balancer picks from: with limited instances the selectable
  // healthy ones (or every selectable one when those weigh nothing); otherwise
  // the available ones when half-open instances count, else the healthy ones.
  const InstanceSet& GetTargetSet() const;

  // Whether an instance satisfies the metadata and location constraints.
  bool Matches(const Instance& instance) const;

  // {ClusterKey: ..., MetaCount: n, IncludeHalfOpen: b}
  std::string String() const;

 private:
  friend class SvcClusters;
  // A cluster `svc_clusters` owns and shares: it holds no reference back.
  explicit Cluster(const SvcClusters* svc_clusters) : svc_clusters_(svc_clusters) {}

  void ComposeKey();

  std::shared_ptr<const SvcClusters> owner_;  // null for the shared clusters
  const SvcClusters* svc_clusters_;
  ClusterKey key_;
  std::pair<std::string, std::string> meta_composed_value_;
  std::map<std::string, std::set<std::string>> metadata_;
  int meta_count_ = 0;
  // Looked up by the first caller; later ones read the pointer without a lock
  // (clusters are made per choice, so a once-flag's slow first path is every path).
  mutable std::atomic<const ClusterValue*> ready_{nullptr};
  mutable Mutex value_mu_;
  mutable std::shared_ptr<const ClusterValue> value_ GUARDED_BY(value_mu_);
};

// A new cluster over `svc_clusters`, copying key, metadata and count of
// `from` when given; it is meant for one choice (Reuse set).
ClusterPtr NewCluster(std::shared_ptr<const SvcClusters> svc_clusters, const Cluster* from);

struct ReplicateInfo {
  int Count = 0;                   // replicas wanted besides the chosen instance
  std::vector<InstancePtr> Nodes;  // filled by the ring balancers
};

// The input of one choice.
struct Criteria {
  std::string HashKey;          // bytes; may be empty
  std::uint64_t HashValue = 0;  // used when HashKey is empty
  bool IgnoreHalfOpen = false;
  ClusterPtr Cluster;  // required
  corvane::ReplicateInfo ReplicateInfo;
};

// "1", "t", "T", "TRUE", "True" and "true" are true; anything else is false.
bool ParseMetaBool(const std::string& text);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::ClusterKey> : corvane::detail::TextFormFormatter<corvane::ClusterKey> {};
