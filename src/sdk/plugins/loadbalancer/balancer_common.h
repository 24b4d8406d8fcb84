// What the load balancers share: their settings look-up, the hash function
// the hash-based ones resolve at Init, the hash value of a choice, and the
// failure for a target set that weighs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/config/configuration.h"
#include "corvane/sdk_error.h"
#include "sdk/algorithm/hash_func.h"
#include "sdk/cluster/cluster.h"
#include "sdk/contracts/plugin.h"

namespace corvane::loadbalancer {

// The plugin's settings from the context's configuration, defaulted; defaults alone when none are stored.
template <typename Settings>
Settings SettingsOf(const InitContext& ctx, std::string_view name) {
  Settings settings;
  if (ctx.Config != nullptr) {
    if (const auto* stored =
            ctx.Config->GetConsumer().GetLoadbalancer().GetPlugin().GetPluginConfigAs<Settings>(name)) {
      settings = *stored;
    }
  }
  settings.SetDefault();
  return settings;
}

class HashFuncHolder {
 public:
  // ErrCodeAPIInvalidArgument "fail to init hashFunc" when `name` is not registered.
  SDKStatus Resolve(const std::string& name);
  // The configured hash of `bytes`.
  Result<std::uint64_t> Hash(std::string_view bytes, std::uint32_t seed) const { return func_(bytes, seed); }
  // HashValue when the criteria carry no key, else the hash of the key with
  // seed 0; ErrCodeInternalError "fail to cal hash value" when hashing fails.
  SDKResult<std::uint64_t> HashOf(const Criteria& criteria) const;

 private:
  algorithm::HashFunc func_;
};

// ErrCodeAPIInstanceNotFound: "instances of <service> in cluster <cluster> all
// weight 0 (instance count <n>) in load balance".
SDKErrorPtr AllWeightZero(const ServiceInstances& instances, const Cluster& cluster, const InstanceSet& targets);

}  // namespace corvane::loadbalancer
