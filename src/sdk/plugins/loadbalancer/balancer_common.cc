/*
 * Implements the hash-function look-up shared by the hash-based balancers, and the error they
 * return when a target set's total weight is zero.
 */
#include "sdk/plugins/loadbalancer/balancer_common.h"

namespace corvane::loadbalancer {

// On an unknown name func_ is left as it was, and the look-up's message becomes the error's cause.
SDKStatus HashFuncHolder::Resolve(const std::string& name) {
  auto func = algorithm::GetHashFunc(name);
  if (!func.ok()) {
    return Fail(
        NewSDKError(ErrCodeAPIInvalidArgument, ErrorCause::Text(func.error().message()), "fail to init hashFunc"));
  }
  func_ = std::move(func).value();
  return {};
}

SDKResult<std::uint64_t> HashFuncHolder::HashOf(const Criteria& criteria) const {
  // With no key the precomputed HashValue is used as it is, even when it is 0; only a non-empty
  // key is hashed, always with seed 0.
  if (criteria.HashKey.empty()) return criteria.HashValue;
  auto value = func_(criteria.HashKey, 0);
  if (!value.ok()) return Fail(NewSDKError(ErrCodeInternalError, value.error(), "fail to cal hash value"));
  return *value;
}

SDKErrorPtr AllWeightZero(const ServiceInstances& instances, const Cluster& cluster, const InstanceSet& targets) {
  return NewSDKError(ErrCodeAPIInstanceNotFound, nullptr,
                     "instances of {} in cluster {} all weight 0 (instance count {}) in load balance",
                     ServiceKey{instances.GetNamespace(), instances.GetService()}, cluster.GetClusterKey(),
                     targets.Count());
}

}  // namespace corvane::loadbalancer
