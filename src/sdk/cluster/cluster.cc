/*
 * Groups the instances of one version of a service's instance list by metadata and location
 * constraints, and caches everything derived from that list. SvcClusters holds the list and builds
 * one ClusterValue per ClusterKey on first request. A ClusterValue files each matching instance
 * into nested sets, from all instances down to healthy ones. A Cluster fetches its value once and
 * afterwards reads it through an atomic pointer. SvcClusters also keeps what each router chain let
 * through, plus a capped pool of shared clusters per metadata constraint and half-open switch.
 * Those entries are built under mu_, and some are published through release stores that lock-free
 * readers see with acquire loads.
 */
#include "sdk/cluster/cluster.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

#include <fmt/format.h>

#include <tuple>

namespace corvane {
namespace {

constexpr const char* kNearbyEnableKey = "internal-enable-nearby";
constexpr const char* kCanaryEnableKey = "internal-canary";

// An absent key reads as false, so a service without the flag has it off.
bool MetaFlag(const std::map<std::string, std::string>& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && ParseMetaBool(it->second);
}

// Both sides must agree where both know the value; an empty value matches anything.
bool SameOrUnknown(const std::string& wanted, const std::string& actual) {
  return wanted.empty() || actual.empty() || wanted == actual;
}

}  // namespace

// The match is exact and case-sensitive: "TRUE" is true, but "tRue", "yes" and " 1" are false.
bool ParseMetaBool(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "True" || text == "true";
}

std::string ClusterKey::String() const {
  return fmt::format("{{ComposedMetaValue: {}, Location: {}}}", ComposedMetaValue, Location);
}

// Orders lexicographically by composed metadata, then region, zone and campus; values_ treats two
// keys as the same entry when these four fields are equal.
bool operator<(const ClusterKey& a, const ClusterKey& b) {
  return std::tie(a.ComposedMetaValue, a.Location.Region, a.Location.Zone, a.Location.Campus) <
         std::tie(b.ComposedMetaValue, b.Location.Region, b.Location.Zone, b.Location.Campus);
}

// Each set is a subset of the one before it, and the early returns decide how far down an instance
// goes. Isolated or zero-weight stops after all_, unhealthy after selectable_, an open breaker
// after selectable_healthy_, and any breaker state other than closed after available_. For
// example, a healthy weight-10 instance with a half-open breaker lands in four sets but not in
// healthy_.
void ClusterValue::AddInstance(std::size_t index, const InstancePtr& instance) {
  all_.Add(index, instance);
  if (instance->IsIsolated() || instance->GetWeight() == 0) return;
  selectable_.Add(index, instance);
  if (!instance->IsHealthy()) return;
  selectable_healthy_.Add(index, instance);
  // A missing breaker status counts as closed, so the instance reaches healthy_.
  const auto breaker = instance->GetCircuitBreakerStatus();
  if (breaker && breaker->Status == CircuitBreakerState::Open) return;
  available_.Add(index, instance);
  if (breaker && breaker->Status != CircuitBreakerState::Close) return;
  healthy_.Add(index, instance);
}

SvcClusters::SvcClusters(const ServiceInstances& instances)
    : service_key_{instances.GetNamespace(), instances.GetService()},
      revision_(instances.GetRevision()),
      instances_(instances.GetInstances()),
      nearby_enabled_(MetaFlag(instances.GetMetadata(), kNearbyEnableKey)),
      canary_enabled_(MetaFlag(instances.GetMetadata(), kCanaryEnableKey)) {}

// Delegates first so the key, revision and flags come from the whole list, then replaces the
// members with the routed subset.
SvcClusters::SvcClusters(const ServiceInstances& instances, std::vector<InstancePtr> members) : SvcClusters(instances) {
  instances_ = std::move(members);
}

SvcClusters::~SvcClusters() = default;

std::shared_ptr<const SvcClusters> SvcClusters::Of(const ServiceInstances& instances) {
  // Reuses the stored value only when it is a SvcClusters; anything else stored there, or nothing,
  // leads to a fresh build handed to SetServiceClusters.
  if (auto stored = std::dynamic_pointer_cast<const SvcClusters>(instances.GetServiceClusters())) return stored;
  // Two first callers may both build; either result describes the same list.
  auto built = std::make_shared<SvcClusters>(instances);
  instances.SetServiceClusters(built);
  return built;
}

std::shared_ptr<const ClusterValue> SvcClusters::GetClusterValue(const Cluster& cluster) const {
  {
    MutexLock lock(mu_);
    if (auto it = values_.find(cluster.GetClusterKey()); it != values_.end()) return it->second;
  }
  // Built outside the lock; the first value stored wins, so every builder ends up sharing it.
  auto built = std::make_shared<const ClusterValue>(
      instances_, [&cluster](const Instance& instance) { return cluster.Matches(instance); });
  MutexLock lock(mu_);
  // try_emplace leaves an existing entry untouched and returns it, so a racing builder's value is
  // simply dropped.
  return values_.try_emplace(cluster.GetClusterKey(), std::move(built)).first->second;
}

std::optional<std::shared_ptr<const SvcClusters>> SvcClusters::FindRouted(const RouteKey& key) const {
  // The acquire load pairs with the release store in StoreRouted, so Key, Routed and Next are
  // complete when an entry is seen. Entries are freed only with this object, so the walk needs no
  // lock.
  for (const RoutedEntry* entry = routed_.load(std::memory_order_acquire); entry != nullptr; entry = entry->Next) {
    // May return a null pointer, which means the chain passed every instance; nullopt instead
    // means nothing is stored for the key.
    if (entry->Key == key) return entry->Routed;
  }
  return std::nullopt;
}

void SvcClusters::StoreRouted(const RouteKey& key, std::shared_ptr<const SvcClusters> routed) const {
  MutexLock lock(mu_);
  // The first answer stored for a key stays.
  if (FindRouted(key)) return;
  // The new entry points at the current head and becomes the head, so the list runs newest first.
  // A relaxed load is enough because every writer holds mu_.
  auto entry =
      std::make_unique<const RoutedEntry>(RoutedEntry{key, std::move(routed), routed_.load(std::memory_order_relaxed)});
  routed_.store(entry.get(), std::memory_order_release);
  // Storage takes ownership after publication; the vector moves only unique_ptrs, so readers' raw
  // pointers stay valid.
  routed_storage_.push_back(std::move(entry));
}

ClusterPtr SvcClusters::SharedCluster(const std::shared_ptr<const SvcClusters>& clusters,
                                      const std::map<std::string, std::string>& metadata, bool include_half_open) {
  if (metadata.empty()) {
    // The bool indexes the two slots: 0 without half-open, 1 with. Empty metadata, once built, is
    // served from the atomic without taking mu_.
    if (Cluster* plain = clusters->plain_[include_half_open].load(std::memory_order_acquire)) {
      // Shares the ownership of `clusters`, which owns the cluster.
      return ClusterPtr(clusters, plain);
    }
  }
  return clusters->FindOrBuildShared(clusters, metadata, include_half_open);
}

ClusterPtr SvcClusters::FindOrBuildShared(const std::shared_ptr<const SvcClusters>& self,
                                          const std::map<std::string, std::string>& metadata,
                                          bool include_half_open) const {
  MutexLock lock(mu_);
  auto& by_metadata = shared_[include_half_open];
  if (auto it = by_metadata.find(metadata); it != by_metadata.end()) {
    return ClusterPtr(self, it->second);
  }
  // The cap counts clusters of both half-open switches together and applies only to new builds, so
  // existing ones are still found. Once 64 pairs of constraint and switch exist, the 65th gets
  // null.
  if (shared_storage_.size() >= kMaxSharedClusters) return nullptr;
  // The private constructor leaves owner_ null, so the cluster does not keep its owner alive and
  // no ownership cycle forms; the ClusterPtr returned below keeps `self` alive instead.
  auto built = std::unique_ptr<Cluster>(new Cluster(this));
  for (const auto& [name, value] : metadata) built->AddMetadata(name, value);
  // This is set before the cluster is published, since shared clusters are not changed afterwards.
  built->IncludeHalfOpen = include_half_open;
  Cluster* shared = built.get();
  shared_storage_.push_back(std::move(built));
  by_metadata.emplace(metadata, shared);
  // Published only after the cluster is stored and fully set up; this release store pairs with the
  // acquire load in SharedCluster.
  if (metadata.empty()) plain_[include_half_open].store(shared, std::memory_order_release);
  return ClusterPtr(self, shared);
}

Cluster::Cluster(std::shared_ptr<const SvcClusters> svc_clusters)
    : owner_(std::move(svc_clusters)), svc_clusters_(owner_.get()) {}

void Cluster::AddMetadata(const std::string& key, const std::string& value) {
  // meta_count_ counts distinct key/value pairs, so adding the same pair twice leaves it
  // unchanged; the key is recomposed on every add.
  if (metadata_[key].insert(value).second) ++meta_count_;
  ComposeKey();
}

void Cluster::SetLocation(const Location& location) { key_.Location = location; }

// std::map and std::set iterate in sorted order, so the same constraints give the same text
// whatever order they were added in. For example, {zone:{a}, env:{prod,gray}} becomes
// "env:gray|env:prod|zone:a".
void Cluster::ComposeKey() {
  std::string composed;
  for (const auto& [key, values] : metadata_) {
    for (const auto& value : values) {
      if (!composed.empty()) composed += '|';
      composed += key + ':' + value;
    }
  }
  key_.ComposedMetaValue = std::move(composed);
  // Reset first, so a cluster that grows from one pair to two no longer carries the single-pair
  // shortcut.
  meta_composed_value_ = {};
  if (meta_count_ == 1) meta_composed_value_ = {metadata_.begin()->first, *metadata_.begin()->second.begin()};
}

bool Cluster::Matches(const Instance& instance) const {
  // Within a key any accepted value passes, and across keys every key must match. With
  // env:{gray,prod} (count 2), an instance with env=prod passes, while one without env fails.
  if (meta_count_ > 0) {
    const auto metadata = instance.GetMetadata();
    // When constraints are set, an instance without metadata can never match.
    if (metadata.empty()) return false;
    if (meta_count_ == 1) {
      auto it = metadata.find(meta_composed_value_.first);
      if (it == metadata.end() || it->second != meta_composed_value_.second) return false;
    } else {
      for (const auto& [key, accepted] : metadata_) {
        auto it = metadata.find(key);
        if (it == metadata.end() || accepted.count(it->second) == 0) return false;
      }
    }
  }
  // Location applies even without metadata. An empty field on either side acts as a wildcard, so a
  // default Location matches every instance.
  const Location& wanted = key_.Location;
  return SameOrUnknown(wanted.Region, instance.GetRegion()) && SameOrUnknown(wanted.Zone, instance.GetZone()) &&
         SameOrUnknown(wanted.Campus, instance.GetCampus());
}

const ClusterValue& Cluster::GetClusterValue() const {
  // After the first call, the value is read through the atomic without taking value_mu_.
  if (const ClusterValue* ready = ready_.load(std::memory_order_acquire)) return *ready;
  // Concurrent first callers get the same shared value from the service clusters.
  auto value = svc_clusters_->GetClusterValue(*this);
  MutexLock lock(value_mu_);
  // Only the first caller stores; a racer's value is dropped and the stored one returned. value_
  // keeps alive what ready_ points at.
  if (!value_) {
    value_ = std::move(value);
    ready_.store(value_.get(), std::memory_order_release);
  }
  return *value_;
}

const InstanceSet& Cluster::GetTargetSet() const {
  const ClusterValue& value = GetClusterValue();
  // If the healthy selectable members all weigh 0 or none exist, the total is 0 and every
  // selectable instance is offered instead.
  if (HasLimitedInstances) {
    const InstanceSet& healthy = value.GetSelectableInstancesWithoutUnhealthy();
    return healthy.GetTotalWeight() > 0 ? healthy : value.GetSelectableInstances();
  }
  return IncludeHalfOpen ? value.GetAvailableInstances() : value.GetHealthyInstances();
}

std::string Cluster::String() const {
  return fmt::format("{{ClusterKey: {}, MetaCount: {}, IncludeHalfOpen: {}}}", key_, meta_count_, IncludeHalfOpen);
}

// Copies only metadata and location; IncludeHalfOpen, HasLimitedInstances and the other flags keep
// their defaults. AddMetadata recomposes the key, so it equals that of `from` when their locations
// match.
ClusterPtr NewCluster(std::shared_ptr<const SvcClusters> svc_clusters, const Cluster* from) {
  auto cluster = std::make_shared<Cluster>(std::move(svc_clusters));
  if (from != nullptr) {
    for (const auto& [key, values] : from->GetMetadata()) {
      for (const auto& value : values) cluster->AddMetadata(key, value);
    }
    cluster->SetLocation(from->GetClusterKey().Location);
  }
  cluster->Reuse = true;
  return cluster;
}

}  // namespace corvane
