// The load balancers every client context creates: "hash", "maglev",
// "zqcst", "ringHash" and "weightedRandom".
//
// They take part in the context's life cycle only. Choosing an instance needs
// discovered server clusters, which nothing on the configuration client's road
// fetches yet; the contract gains its choice operation together with them.
#pragma once

#include <string>

#include "sdk/contracts/loadbalancer/load_balancer.h"

namespace corvane::loadbalancer {

inline constexpr const char* kHashName = "hash";
inline constexpr const char* kMaglevName = "maglev";
inline constexpr const char* kZqcstName = "zqcst";
inline constexpr const char* kRingHashName = "ringHash";
inline constexpr const char* kWeightedRandomName = "weightedRandom";

class NamedLoadBalancer final : public PluginBase, public LoadBalancer {
 public:
  explicit NamedLoadBalancer(std::string name) : name_(std::move(name)) {}
  PluginType Type() const override { return TypeLoadBalancer; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Registers the five load balancers and the loadBalancer type's interface check, once per process.
void RegisterLoadBalancers();

}  // namespace corvane::loadbalancer
