/// @file
/// Instance: a read-only view of one service instance as the discovery service
/// describes it. A field missing on the wire reads as its zero value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corvane/base/export.h"
#include "corvane/service_key.h"

namespace corvane {

/// The ranges the server accepts for an instance's weight and priority.
///@{
inline constexpr std::uint32_t MinWeight = 0;
inline constexpr std::uint32_t MaxWeight = 10000;
inline constexpr std::uint32_t MinPriority = 0;
inline constexpr std::uint32_t MaxPriority = 9;
///@}

/// The circuit breaker's verdict on an instance.
enum class CircuitBreakerState : int { Close = 0, HalfOpen = 1, Open = 2 };

/// What a circuit breaker last decided about an instance.
struct CORVANE_EXPORT CircuitBreakerStatus {
  std::string CircuitBreaker;  ///< the name of the breaker that set it
  /// The breaker's state for the instance.
  CircuitBreakerState Status = CircuitBreakerState::Close;
  std::int64_t StartTimeMs = 0;  ///< when the state was entered, ms since the epoch
};

/// One instance of a service as the discovery server describes it; immutable, shared by the results that hold it.
class CORVANE_EXPORT Instance {
 public:
  virtual ~Instance() = default;
  /// The instance's id, as the server assigned it.
  virtual std::string GetId() const = 0;
  /// The host to call.
  virtual std::string GetHost() const = 0;
  /// The port to call.
  virtual std::uint32_t GetPort() const = 0;
  /// The namespace of the instance's service.
  virtual std::string GetNamespace() const = 0;
  /// The name of the instance's service.
  virtual std::string GetService() const = 0;
  /// The weight the load balancers give it (MinWeight to MaxWeight).
  virtual std::uint32_t GetWeight() const = 0;
  /// Its priority (MinPriority to MaxPriority).
  virtual std::uint32_t GetPriority() const = 0;
  /// The protocol it speaks, as registered.
  virtual std::string GetProtocol() const = 0;
  /// Its version, as registered.
  virtual std::string GetVersion() const = 0;
  /// The revision of the instance's record on the server.
  virtual std::string GetRevision() const = 0;
  /// Its metadata.
  virtual std::map<std::string, std::string> GetMetadata() const = 0;
  /// The region it runs in; empty when unknown.
  virtual std::string GetRegion() const = 0;
  /// The zone it runs in; empty when unknown.
  virtual std::string GetZone() const = 0;
  /// The campus it runs in; empty when unknown.
  virtual std::string GetCampus() const = 0;
  /// Its data centre, as registered.
  virtual std::string GetIDC() const = 0;
  /// Its logic set, as registered.
  virtual std::string GetLogicSet() const = 0;
  /// Its VPC, as registered.
  virtual std::string GetVpcId() const = 0;
  /// Its heartbeat period in seconds; 0 without heartbeats.
  virtual std::int64_t GetTtl() const = 0;
  /// Whether the server counts it healthy.
  virtual bool IsHealthy() const = 0;
  /// Whether it is isolated (registered but not to be called).
  virtual bool IsIsolated() const = 0;
  /// Whether the server checks its health by heartbeats.
  virtual bool IsEnableHealthCheck() const = 0;
  /// The circuit breaker's current status; nullptr while none was ever set.
  virtual std::shared_ptr<const CircuitBreakerStatus> GetCircuitBreakerStatus() const { return nullptr; }
  /// Its service, host and port as one key.
  InstanceKey GetInstanceKey() const {
    return InstanceKey{ServiceKey{GetNamespace(), GetService()}, GetHost(), static_cast<std::int32_t>(GetPort())};
  }
};

/// How results hand out instances.
using InstancePtr = std::shared_ptr<const Instance>;

}  // namespace corvane
