// The "chain" location provider: the client's region, zone and campus from
// the providers listed in global.location.providers, asked in priority order
// ("local" 1, "remoteHttp" 2, "remoteService" 3); the last one that answers
// wins. The chain itself never fails: a provider's error is logged and skipped.
//
//   - "local": the options "region", "zone" and "campus" themselves (a value
//     that is not text, e.g. `zone: 3`, reads as empty);
//   - "remoteHttp": the options are URLs, each fetched with GET on every call;
//     the answer's body is the value, a failed fetch an empty one;
//   - "remoteService": the option "target" is the address of a gRPC location
//     service, asked with the client's IP (remote_service_provider.h).
//
// Each remote call (connection and answer) is bounded by kLocationCallTimeout.
//
//   RegisterChainLocationProvider();   // once at program start
//   auto chain = plugins.GetPluginAs<LocationProvider>(TypeLocationProvider, "chain");
//   auto location = (*chain)->GetLocation();
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/contracts/location/location_provider.h"

namespace corvane::location {

inline constexpr std::string_view kChainName = "chain";
inline constexpr std::string_view kLocalProviderType = "local";
inline constexpr std::string_view kRemoteHttpProviderType = "remoteHttp";
inline constexpr std::string_view kRemoteServiceProviderType = "remoteService";

// Bound on each remote request (an HTTP fetch, a location service call with its
// connection): the engine asks at start, and a silent server must not hold the
// client context up.
inline constexpr std::chrono::milliseconds kLocationCallTimeout{2'000};

// What the product never changes but tests may: passed in, never set globally.
struct ChainOptions {
  std::chrono::milliseconds call_timeout = kLocationCallTimeout;
};

using ProviderOptions = std::map<std::string, YAML::Node>;

// One configured source of the location.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  virtual int Priority() const = 0;
  virtual SDKResult<Location> GetLocation() = 0;
};

class LocalProvider final : public Provider {
 public:
  explicit LocalProvider(const ProviderOptions& options);
  std::string Name() const override { return std::string(kLocalProviderType); }
  int Priority() const override { return 1; }
  SDKResult<Location> GetLocation() override;

 private:
  ProviderOptions options_;
  Mutex mu_;
  std::optional<Location> location_ GUARDED_BY(mu_);  // built on the first call, kept afterwards
};

class RemoteHttpProvider final : public Provider {
 public:
  RemoteHttpProvider(const ProviderOptions& options, std::chrono::milliseconds timeout);
  std::string Name() const override { return std::string(kRemoteHttpProviderType); }
  int Priority() const override { return 2; }
  SDKResult<Location> GetLocation() override;

 private:
  std::string region_url_;
  std::string zone_url_;
  std::string campus_url_;
  std::chrono::milliseconds timeout_;
};

class ChainProvider final : public PluginBase, public LocationProvider {
 public:
  explicit ChainProvider(ChainOptions options = {}) : options_(options) {}
  PluginType Type() const override { return TypeLocationProvider; }
  std::string Name() const override { return std::string(kChainName); }
  // Fails with ErrCodeAPIInvalidConfig "unknown location provider type" for a type it does not know,
  // and when a provider cannot be created ("remoteService" without a target).
  SDKStatus Init(InitContext& ctx) override;
  SDKResult<Location> GetLocation() override;

 private:
  const ChainOptions options_;
  std::vector<std::unique_ptr<Provider>> providers_;  // by priority, stable
};

// The option as text; empty when absent or not text (a number, a list, ...).
std::string OptionText(const ProviderOptions& options, const std::string& key);

// Registers the chain and the locationProvider type's interface check, once per process.
void RegisterChainLocationProvider();

}  // namespace corvane::location
