/*
 * Fills unset hash-balancer settings with defaults and checks the values that must hold before
 * use.
 */
#include "sdk/plugins/loadbalancer/lb_config.h"

#include "sdk/algorithm/hash_func.h"

namespace corvane::loadbalancer {

void HashConfig::SetDefault() {
  if (HashFunction.empty()) HashFunction = algorithm::kDefaultHashFuncName;
}

void RingHashConfig::SetDefault() {
  if (HashFunction.empty()) HashFunction = algorithm::kDefaultHashFuncName;
  // Only 0 becomes the default; a negative count is kept, so Verify rejects it.
  if (VnodeCount == 0) VnodeCount = kDefaultVnodeCount;
}

Status RingHashConfig::Verify() const {
  if (VnodeCount <= 0) return Fail("ringhash.vnodeCount must be greater than 0");
  return Ok();
}

void MaglevConfig::SetDefault() {
  if (HashFunction.empty()) HashFunction = algorithm::kDefaultHashFuncName;
  if (TableSize == 0) TableSize = kDefaultTableSize;
}

Status MaglevConfig::Verify() const {
  if (!IsPrime(TableSize)) return Fail("maglev.tableSize must be prime");
  return Ok();
}

// Trial division up to the square root: for 65537 it tries the divisors 2 through 256, finds none,
// and answers true.
bool IsPrime(std::int64_t n) {
  if (n < 2) return false;
  for (std::int64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

}  // namespace corvane::loadbalancer
