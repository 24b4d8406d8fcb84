// Settings of the hash-based load balancers, under
// consumer.loadbalancer.plugin.<name>.
//
//   consumer:
//     loadbalancer:
//       plugin:
//         ringHash: {hashFunction: murmur3, vnodeCount: 10}
//         maglev:   {hashFunction: murmur3, tableSize: 65537}
#pragma once

#include <cstdint>
#include <string>

#include "corvane/base/result.h"
#include "corvane/config/base_config.h"

namespace corvane::loadbalancer {

inline constexpr int kDefaultVnodeCount = 10;
inline constexpr std::int64_t kDefaultTableSize = 65537;

// "hash": which registered hash function turns a hash key into a number.
class HashConfig final : public SettingsRecord<HashConfig> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("hashFunction", self.HashFunction);
  }
  void SetDefault() override;
  Status Verify() const override { return Ok(); }

  std::string HashFunction;
};

// "ringHash": the hash function and the virtual nodes of the heaviest instance.
class RingHashConfig final : public SettingsRecord<RingHashConfig> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("hashFunction", self.HashFunction);
    visit("vnodeCount", self.VnodeCount);
  }
  void SetDefault() override;
  // "ringhash.vnodeCount must be greater than 0"
  Status Verify() const override;

  std::string HashFunction;
  int VnodeCount = 0;
};

// "maglev": the hash function and the lookup table's size, a prime.
class MaglevConfig final : public SettingsRecord<MaglevConfig> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("hashFunction", self.HashFunction);
    visit("tableSize", self.TableSize);
  }
  void SetDefault() override;
  // "maglev.tableSize must be prime"
  Status Verify() const override;

  std::string HashFunction;
  std::int64_t TableSize = 0;
};

bool IsPrime(std::int64_t n);

}  // namespace corvane::loadbalancer
