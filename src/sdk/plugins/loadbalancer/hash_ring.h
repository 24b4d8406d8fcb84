// HashRing: points on a hash circle, each owned by one member of an instance
// set, sorted by value. A hash value belongs to the first point at or after
// it, wrapping to the first point. Built once per instance set by "ringHash"
// and "zqcst" and kept on the set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/instance.h"
#include "sdk/cluster/instance_set.h"

namespace corvane::loadbalancer {

struct RingPoint {
  std::string Key;  // the text hashed for this point
  std::uint64_t Value = 0;
  std::size_t Member = 0;  // position in the instance set
};

class HashRing final : public Selector {
 public:
  // Sorts `points` by value.
  explicit HashRing(std::vector<RingPoint> points);

  std::size_t Size() const { return points_.size(); }
  const std::vector<RingPoint>& Points() const { return points_; }

  // The point `hash` belongs to; a ring of one point answers without searching.
  // Only for a ring that is not empty.
  std::size_t Select(std::uint64_t hash) const;

  // Up to `count` members other than the one at `point`, walking the ring
  // forward from it, each member once. Cached on the point per count.
  std::vector<std::size_t> Replicas(std::size_t point, int count) const;

  // One line per point: "<value>: <key>", for debug logs.
  std::string Describe() const;

 private:
  struct ReplicaCache {
    int Count = 0;
    std::vector<std::size_t> Members;
  };

  std::vector<RingPoint> points_;
  std::vector<std::uint64_t> values_;
  std::unique_ptr<std::atomic<std::shared_ptr<const ReplicaCache>>[]> replicas_;
};

}  // namespace corvane::loadbalancer
