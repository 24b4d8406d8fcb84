// The "remoteService" location provider: asks a location service over gRPC
// (/proto.Location/GetLocation) for the client's region, zone and campus,
// giving it the client's IP. Every call connects anew and is bounded by a
// time limit, so a silent service cannot hold the client context up.
//
//   RemoteServiceProvider provider(options, "10.0.0.5", kLocationCallTimeout);   // options: {target: host:port}
//   auto location = provider.GetLocation();   // an error when the service cannot be reached or fails
#pragma once

#include <chrono>
#include <string>

#include "sdk/plugins/location/chain/chain_provider.h"

namespace corvane::location {

class RemoteServiceProvider final : public Provider {
 public:
  RemoteServiceProvider(const ProviderOptions& options, std::string client_ip, std::chrono::milliseconds timeout);
  std::string Name() const override { return std::string(kRemoteServiceProviderType); }
  int Priority() const override { return 3; }
  SDKResult<Location> GetLocation() override;

  const std::string& Target() const { return target_; }

 private:
  std::string target_;
  std::string client_ip_;
  std::chrono::milliseconds timeout_;
};

}  // namespace corvane::location
