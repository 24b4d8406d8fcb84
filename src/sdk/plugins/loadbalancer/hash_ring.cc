/*
 * Builds and queries a ring that is kept on an instance set. The constructor sorts the points and
 * copies their values into a parallel vector for searching. Select maps a hash to a point.
 * Replicas walks forward from a point collecting distinct members and caches the list in that
 * point's atomic slot.
 */
#include "sdk/plugins/loadbalancer/hash_ring.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "sdk/algorithm/search.h"

namespace corvane::loadbalancer {

HashRing::HashRing(std::vector<RingPoint> points) : points_(std::move(points)) {
  std::sort(points_.begin(), points_.end(), [](const RingPoint& a, const RingPoint& b) { return a.Value < b.Value; });
  values_.reserve(points_.size());
  for (const RingPoint& point : points_) values_.push_back(point.Value);
  // One cache slot for each point, indexed like points_.
  replicas_ = std::make_unique<std::atomic<std::shared_ptr<const ReplicaCache>>[]>(points_.size());
}

std::size_t HashRing::Select(std::uint64_t hash) const {
  if (points_.size() == 1) return 0;
  return algorithm::SearchIndex(values_, hash);
}

std::vector<std::size_t> HashRing::Replicas(std::size_t point, int count) const {
  auto& slot = replicas_[point];
  // A cache built for a different count is rebuilt and replaces it; when concurrent callers each
  // build one, the last store wins.
  if (auto cached = slot.load(); cached && cached->Count == count) return cached->Members;
  auto cache = std::make_shared<ReplicaCache>();
  cache->Count = count;
  const std::size_t chosen = points_[point].Member;
  // The chosen member is inserted first so it never counts as its own replica; the walk stops
  // after one lap even when it finds fewer than count members.
  std::unordered_set<std::size_t> taken{chosen};
  for (std::size_t step = 1; step < points_.size() && static_cast<int>(cache->Members.size()) < count; ++step) {
    const std::size_t member = points_[(point + step) % points_.size()].Member;
    if (taken.insert(member).second) cache->Members.push_back(member);
  }
  slot.store(cache);
  return cache->Members;
}

std::string HashRing::Describe() const {
  std::string text;
  for (const RingPoint& point : points_) text += fmt::format("{}: {}\n", point.Value, point.Key);
  return text;
}

}  // namespace corvane::loadbalancer
