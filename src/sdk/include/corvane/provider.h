// The provider side of the client library: a service announces its instances
// to the discovery server, keeps them alive and withdraws them.
//
//   auto provider = NewProviderAPIByConfig(config);
//   InstanceRegisterRequest request{.Service = "orders", .Namespace = "Production",
//                                   .Host = "10.0.0.5", .Port = 8080, .TTL = 5};
//   auto registered = (*provider)->Register(request);   // heartbeats every 5 s from now on
//   ...
//   (*provider)->Deregister({.Service = "orders", .Namespace = "Production", .Host = "10.0.0.5", .Port = 8080});
//
// An instance registered with a TTL is kept alive by the library: a heartbeat
// every TTL seconds on the shared executor, and a fresh registration when the
// heartbeats keep failing. Deregister, or destroying the context, stops it.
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

struct CORVANE_EXPORT InstanceRegisterRequest {
  std::string Service{};
  std::string ServiceToken{};
  std::string Namespace{};
  std::string Host{};
  int Port = 0;
  std::optional<std::string> InstanceId{};
  std::optional<std::string> Protocol{};
  std::optional<std::string> Version{};
  std::optional<int> Priority{};
  std::optional<int> Weight{};
  std::map<std::string, std::string> Metadata{};
  std::optional<bool> Healthy{};
  std::optional<bool> Isolate{};
  std::optional<int> TTL{};  // seconds; enables heartbeat health checking
  std::optional<Location> InstanceLocation{};
  // Per call; global.api.timeout and global.api.maxRetryTimes when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  std::optional<int> RetryCount{};
};

struct CORVANE_EXPORT InstanceDeRegisterRequest {
  std::string Service{};
  std::string ServiceToken{};
  std::string Namespace{};
  std::string InstanceID{};
  std::string Host{};
  int Port = 0;
  std::optional<std::chrono::nanoseconds> Timeout{};
  std::optional<int> RetryCount{};
};

using InstanceHeartbeatRequest = InstanceDeRegisterRequest;

struct CORVANE_EXPORT InstanceRegisterResponse {
  std::string InstanceID;
  bool Existed = false;
};

class CORVANE_EXPORT ProviderAPI {
 public:
  explicit ProviderAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  // Registers the instance; with a TTL the library heartbeats it until Deregister.
  SDKResult<InstanceRegisterResponse> Register(const InstanceRegisterRequest& request);
  // Withdraws the instance and stops its heartbeats.
  SDKStatus Deregister(const InstanceDeRegisterRequest& request);
  // One heartbeat, for callers that keep instances alive themselves.
  SDKStatus Heartbeat(const InstanceHeartbeatRequest& request);

  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

CORVANE_EXPORT SDKResult<std::unique_ptr<ProviderAPI>> NewProviderAPIByConfig(std::shared_ptr<Configuration> config);
// A provider API over a context that already runs (shared with other API objects).
CORVANE_EXPORT std::unique_ptr<ProviderAPI> NewProviderAPIByContext(std::shared_ptr<SDKContext> context);

}  // namespace corvane
