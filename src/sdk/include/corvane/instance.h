// Instance: a read-only view of one service instance as the discovery service
// describes it. A field missing on the wire reads as its zero value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corvane/base/export.h"
#include "corvane/service_key.h"

namespace corvane {

inline constexpr std::uint32_t MinWeight = 0;
inline constexpr std::uint32_t MaxWeight = 10000;
inline constexpr std::uint32_t MinPriority = 0;
inline constexpr std::uint32_t MaxPriority = 9;

// The circuit breaker's verdict on an instance.
enum class CircuitBreakerState : int { Close = 0, HalfOpen = 1, Open = 2 };

struct CORVANE_EXPORT CircuitBreakerStatus {
  std::string CircuitBreaker;  // the name of the breaker that set it
  CircuitBreakerState Status = CircuitBreakerState::Close;
  std::int64_t StartTimeMs = 0;  // when the state was entered, ms since the epoch
};

class CORVANE_EXPORT Instance {
 public:
  virtual ~Instance() = default;
  virtual std::string GetId() const = 0;
  virtual std::string GetHost() const = 0;
  virtual std::uint32_t GetPort() const = 0;
  virtual std::string GetNamespace() const = 0;
  virtual std::string GetService() const = 0;
  virtual std::uint32_t GetWeight() const = 0;
  virtual std::uint32_t GetPriority() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual std::string GetVersion() const = 0;
  virtual std::string GetRevision() const = 0;
  virtual std::map<std::string, std::string> GetMetadata() const = 0;
  virtual std::string GetRegion() const = 0;
  virtual std::string GetZone() const = 0;
  virtual std::string GetCampus() const = 0;
  virtual std::string GetIDC() const = 0;
  virtual std::string GetLogicSet() const = 0;
  virtual std::string GetVpcId() const = 0;
  virtual std::int64_t GetTtl() const = 0;
  virtual bool IsHealthy() const = 0;
  virtual bool IsIsolated() const = 0;
  virtual bool IsEnableHealthCheck() const = 0;
  // The circuit breaker's current status; nullptr while none was ever set.
  virtual std::shared_ptr<const CircuitBreakerStatus> GetCircuitBreakerStatus() const { return nullptr; }
  InstanceKey GetInstanceKey() const {
    return InstanceKey{ServiceKey{GetNamespace(), GetService()}, GetHost(), static_cast<std::int32_t>(GetPort())};
  }
};

using InstancePtr = std::shared_ptr<const Instance>;

}  // namespace corvane
