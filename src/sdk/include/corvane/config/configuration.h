/// @file
/// Configuration: the client configuration tree as the client library sees it.
///
/// A root with four sections — `global`, `consumer`, `provider`, `config` — each
/// a record of settings and sub-records. The owner builds it (ConfigurationImpl),
/// the client context defaults and checks it and from then on only reads it.
#pragma once

#include <string>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/config_file_config.h"
#include "corvane/config/consumer_config.h"
#include "corvane/config/global_config.h"
#include "corvane/config/provider_config.h"

namespace corvane {

/// The client configuration tree; see the file's description.
class CORVANE_EXPORT Configuration {
 public:
  virtual ~Configuration() = default;

  /// The global record.
  ///@{
  virtual GlobalConfigImpl& GetGlobal() = 0;
  virtual const GlobalConfigImpl& GetGlobal() const = 0;
  ///@}
  /// The consumer record.
  ///@{
  virtual ConsumerConfigImpl& GetConsumer() = 0;
  virtual const ConsumerConfigImpl& GetConsumer() const = 0;
  ///@}
  /// The provider record.
  ///@{
  virtual ProviderConfigImpl& GetProvider() = 0;
  virtual const ProviderConfigImpl& GetProvider() const = 0;
  ///@}
  /// The configFile record.
  ///@{
  virtual ConfigFileConfigImpl& GetConfigFile() = 0;
  virtual const ConfigFileConfigImpl& GetConfigFile() const = 0;
  ///@}

  /// Fills every value that is still absent; running it again changes nothing.
  virtual void SetDefault() = 0;
  /// Ok, or one flat aggregate of every failure of every section. Resolves the
  /// bind interface of global.api, hence not const.
  virtual Status Verify() = 0;
};

/// Every record has one implementation; a const reference is its read-only view.
/// These names let callers speak of a record the way the rest of the library does.
///@{
using GlobalConfig = GlobalConfigImpl;
using SystemConfig = SystemConfigImpl;
using ServerClusterConfig = ServerClusterConfigImpl;
using APIConfig = APIConfigImpl;
using ServerConnectorConfig = ServerConnectorConfigImpl;
using StatReporterConfig = StatReporterConfigImpl;
using EventReporterConfig = EventReporterConfigImpl;
using LocationConfig = LocationConfigImpl;
using LocationProviderConfig = LocationProviderConfigImpl;
using ClientConfig = ClientConfigImpl;
using ConsumerConfig = ConsumerConfigImpl;
using LocalCacheConfig = LocalCacheConfigImpl;
using ServiceRouterConfig = ServiceRouterConfigImpl;
using LoadBalancerConfig = LoadBalancerConfigImpl;
using CircuitBreakerConfig = CircuitBreakerConfigImpl;
using HealthCheckConfig = HealthCheckConfigImpl;
using ProviderConfig = ProviderConfigImpl;
using RateLimitConfig = RateLimitConfigImpl;
using ConfigFileConfig = ConfigFileConfigImpl;
using ConfigConnectorConfig = ConfigConnectorConfigImpl;
using ConfigFilterConfig = ConfigFilterConfigImpl;
using ConfigLocalCacheConfig = ConfigLocalCacheConfigImpl;
///@}

/// The tree in YAML under its keys, absent values left out, tokens shown as "******".
CORVANE_EXPORT Result<std::string> RenderConfigurationYaml(const Configuration& config);

}  // namespace corvane
