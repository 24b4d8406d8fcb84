/// @file
/// ConfigurationImpl: the client configuration tree its owner builds in code.
///
/// @code
/// ConfigurationImpl cfg;
/// cfg.Init();                                         // every record, all values absent
/// cfg.GetConfigFile().GetConfigConnectorConfig().SetAddresses({"10.0.0.1:8093"});
/// cfg.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
/// cfg.SetDefault();                                   // fills only what is still absent
/// if (auto st = cfg.Verify(); !st.ok()) ...           // one aggregated error
/// @endcode
///
/// Plugin kinds must be registered (RegisterPluginConfigType) before Init, which
/// fills every plugin holder from the registry. The tree is move-only: its
/// plugin records are owned by their holders.
#pragma once

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/configuration.h"

namespace corvane {

/// The configuration tree built in code (see the example above); the one implementation of Configuration.
class CORVANE_EXPORT ConfigurationImpl final : public Configuration {
 public:
  /// The global record.
  ///@{
  GlobalConfigImpl& GetGlobal() override { return global_; }
  const GlobalConfigImpl& GetGlobal() const override { return global_; }
  ///@}
  /// The consumer record.
  ///@{
  ConsumerConfigImpl& GetConsumer() override { return consumer_; }
  const ConsumerConfigImpl& GetConsumer() const override { return consumer_; }
  ///@}
  /// The provider record.
  ///@{
  ProviderConfigImpl& GetProvider() override { return provider_; }
  const ProviderConfigImpl& GetProvider() const override { return provider_; }
  ///@}
  /// The configFile record.
  ///@{
  ConfigFileConfigImpl& GetConfigFile() override { return config_file_; }
  const ConfigFileConfigImpl& GetConfigFile() const override { return config_file_; }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault() override;
  /// Ok, or what failed the checks of this record.
  Status Verify() override;

 private:
  GlobalConfigImpl global_;
  ConsumerConfigImpl consumer_;
  ProviderConfigImpl provider_;
  ConfigFileConfigImpl config_file_;
};

}  // namespace corvane
