// The rate-limiting assistant and the circuit-breaker flow of a context.
//
// This client carries no rate-limit or circuit-breaker rules, so both are
// kept to their life cycle: created and initialised with the discovery
// engine, marked destroyed with it. Quota, checks and invoke handlers are not
// offered at all: no API reaches them.
#pragma once

#include <atomic>
#include <memory>

#include "corvane/config/configuration.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/manager.h"

namespace corvane {

class RateLimitAssistant {
 public:
  SDKStatus Init(const Configuration& config, Supplier& plugins);
  void MarkDestroyed() { destroyed_.store(true); }
  [[nodiscard]] bool IsDestroyed() const { return destroyed_.load(); }
  // The assistant keeps no connection of its own; nothing to close.
  void DestroyConnector() {}

 private:
  std::atomic<bool> destroyed_{false};
};

class CircuitBreakerFlow {
 public:
  // `breaker` is the first plugin of consumer.circuitBreaker.chain.
  explicit CircuitBreakerFlow(std::shared_ptr<CircuitBreaker> breaker) : breaker_(std::move(breaker)) {}
  const std::shared_ptr<CircuitBreaker>& Breaker() const { return breaker_; }
  void MarkDestroyed() { destroyed_.store(true); }
  [[nodiscard]] bool IsDestroyed() const { return destroyed_.load(); }

 private:
  std::shared_ptr<CircuitBreaker> breaker_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace corvane
