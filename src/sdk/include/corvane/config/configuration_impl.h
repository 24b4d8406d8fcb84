// ConfigurationImpl: the client configuration tree its owner builds in code.
//
//   ConfigurationImpl cfg;
//   cfg.Init();                                         // every record, all values absent
//   cfg.GetConfigFile().GetConfigConnectorConfig().SetAddresses({"10.0.0.1:8093"});
//   cfg.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
//   cfg.SetDefault();                                   // fills only what is still absent
//   if (auto st = cfg.Verify(); !st.ok()) ...           // one aggregated error
//
// Plugin kinds must be registered (RegisterPluginConfigType) before Init, which
// fills every plugin holder from the registry. The tree is move-only: its
// plugin records are owned by their holders.
#pragma once

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/configuration.h"

namespace corvane {

class CORVANE_EXPORT ConfigurationImpl final : public Configuration {
 public:
  GlobalConfigImpl& GetGlobal() override { return global_; }
  const GlobalConfigImpl& GetGlobal() const override { return global_; }
  ConsumerConfigImpl& GetConsumer() override { return consumer_; }
  const ConsumerConfigImpl& GetConsumer() const override { return consumer_; }
  ProviderConfigImpl& GetProvider() override { return provider_; }
  const ProviderConfigImpl& GetProvider() const override { return provider_; }
  ConfigFileConfigImpl& GetConfigFile() override { return config_file_; }
  const ConfigFileConfigImpl& GetConfigFile() const override { return config_file_; }

  void Init();
  void SetDefault() override;
  Status Verify() override;

 private:
  GlobalConfigImpl global_;
  ConsumerConfigImpl consumer_;
  ProviderConfigImpl provider_;
  ConfigFileConfigImpl config_file_;
};

}  // namespace corvane
