/// @file
/// The provider side of the client library: a service announces its instances
/// to the discovery server, keeps them alive and withdraws them.
///
/// @code
/// auto provider = NewProviderAPIByConfig(config);
/// InstanceRegisterRequest request{.Service = "orders", .Namespace = "Production",
///                                 .Host = "10.0.0.5", .Port = 8080, .TTL = 5};
/// auto registered = (*provider)->Register(request);   // heartbeats every 5 s from now on
/// ...
/// (*provider)->Deregister({.Service = "orders", .Namespace = "Production", .Host = "10.0.0.5", .Port = 8080});
/// @endcode
///
/// An instance registered with a TTL is kept alive by the library: a heartbeat
/// every TTL seconds on the shared executor, and a fresh registration when the
/// heartbeats keep failing. Deregister, or destroying the context, stops it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/base/export.h"
#include "corvane/location.h"
#include "corvane/sdk_error.h"

namespace corvane {

class SDKContext;
class Configuration;

/// What Register announces: one instance of a service.
struct CORVANE_EXPORT InstanceRegisterRequest {
  /// The service's name.
  std::string Service{};
  /// The service's access token, for servers that require one.
  std::string ServiceToken{};
  /// The service's namespace.
  std::string Namespace{};
  /// The instance's host (an IP address or a name).
  std::string Host{};
  /// The instance's port.
  int Port = 0;
  /// The instance's id; the server makes one when absent.
  std::optional<std::string> InstanceId{};
  /// The protocol the instance speaks, as a label.
  std::optional<std::string> Protocol{};
  /// The instance's version, as a label.
  std::optional<std::string> Version{};
  /// The instance's priority.
  std::optional<int> Priority{};
  /// The instance's weight for the load balancers; the server's default when absent.
  std::optional<int> Weight{};
  /// Metadata consumers may route by.
  std::map<std::string, std::string> Metadata{};
  /// Whether the instance starts healthy.
  std::optional<bool> Healthy{};
  /// Whether the instance starts isolated (registered but not handed out).
  std::optional<bool> Isolate{};
  std::optional<int> TTL{};  ///< seconds; enables heartbeat health checking
  /// Where the instance runs; the client's own location when absent.
  std::optional<Location> InstanceLocation{};
  /// Per call; global.api.timeout and global.api.maxRetryTimes when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  /// How many times the call is tried again; global.api.maxRetryTimes when absent.
  std::optional<int> RetryCount{};
};

/// Which instance Deregister (or Heartbeat) is about: by InstanceID, or by service, host and port.
struct CORVANE_EXPORT InstanceDeRegisterRequest {
  /// The service's name.
  std::string Service{};
  /// The service's access token, for servers that require one.
  std::string ServiceToken{};
  /// The service's namespace.
  std::string Namespace{};
  /// The instance's id; host and port identify it when empty.
  std::string InstanceID{};
  /// The instance's host.
  std::string Host{};
  /// The instance's port.
  int Port = 0;
  /// Per call; global.api.timeout when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  /// How many times the call is tried again; global.api.maxRetryTimes when absent.
  std::optional<int> RetryCount{};
};

/// A heartbeat names its instance like a deregistration.
using InstanceHeartbeatRequest = InstanceDeRegisterRequest;

/// The answer of Register.
struct CORVANE_EXPORT InstanceRegisterResponse {
  /// The instance's id.
  std::string InstanceID;
  /// True when the server knew the instance already.
  bool Existed = false;
};

/// Registering, heartbeating and withdrawing instances of services. Made by NewProviderAPIByConfig or
/// NewProviderAPIByContext.
class CORVANE_EXPORT ProviderAPI {
 public:
  /// An API object over a running client context; NewProviderAPIByContext makes one.
  explicit ProviderAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  /// Registers the instance; with a TTL the library heartbeats it until Deregister.
  SDKResult<InstanceRegisterResponse> Register(const InstanceRegisterRequest& request);
  /// Withdraws the instance and stops its heartbeats.
  SDKStatus Deregister(const InstanceDeRegisterRequest& request);
  /// One heartbeat, for callers that keep instances alive themselves.
  SDKStatus Heartbeat(const InstanceHeartbeatRequest& request);

  /// The client context the object uses; Destroy() on it stops every task and heartbeat.
  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

/// Builds and starts a client context from `config` and a provider API over it; the error tells why the context could
/// not start.
CORVANE_EXPORT SDKResult<std::unique_ptr<ProviderAPI>> NewProviderAPIByConfig(std::shared_ptr<Configuration> config);
/// A provider API over a context that already runs (shared with other API objects).
CORVANE_EXPORT std::unique_ptr<ProviderAPI> NewProviderAPIByContext(std::shared_ptr<SDKContext> context);

}  // namespace corvane
