// The "crypto" configuration filter: makes encrypted files readable.
//
// When the centre marks a file as encrypted, the filter asks again with a
// fresh RSA public key; the centre answers with the file's data key encrypted
// under it, and the filter decrypts the data key and then the content.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "corvane/config/base_config.h"
#include "crypto/cryptor.h"
#include "crypto/rsa_key.h"
#include "sdk/contracts/configfilter/config_filter.h"

namespace corvane::crypto {

inline constexpr const char* kCryptoFilterName = "crypto";

struct ConfigEntry {
  std::string Name;   // an algorithm name
  YAML::Node Option;  // kept for the algorithm; not used

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("name", self.Name);
    visit("option", self.Option);
  }
};

// Settings under config.configFilter.plugin.crypto.
class CryptoConfig final : public SettingsRecord<CryptoConfig> {
 public:
  std::vector<ConfigEntry> Entries;

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("entries", self.Entries);
  }

  Status Verify() const override;
  void SetDefault() override;
};

class CryptoFilter final : public PluginBase, public configfilter::ConfigFilter {
 public:
  PluginType Type() const override { return TypeConfigFilter; }
  std::string Name() const override { return kCryptoFilterName; }
  bool IsEnable(const Configuration& config) const override { return EnabledOutsideAgentMode(config); }
  SDKStatus Init(InitContext& ctx) override;

  configfilter::ConfigFileHandleFunc DoFilter(configfilter::ConfigFileRecord& request,
                                              configfilter::ConfigFileHandleFunc next) override;
  configfilter::AsyncConfigFileHandleFunc DoFilterAsync(configfilter::AsyncConfigFileHandleFunc next) override;

  SDKResult<std::shared_ptr<const Crypto>> GetCrypto(const std::string& name) const;

 private:
  // One pass of the handler; `retried` tells whether the request was already repeated.
  SDKResult<configfilter::ConfigFileResponse> Handle(configfilter::ConfigFileRecord& request,
                                                     const configfilter::ConfigFileHandleFunc& next,
                                                     bool retried) const;
  void HandleAsync(const std::shared_ptr<configfilter::ConfigFileRecord>& request,
                   const configfilter::AsyncConfigFileHandleFunc& next, configfilter::ConfigFileDone done,
                   bool retried) const;
  // A fresh key pair, its public half put in the request, when the request asks for an encrypted file.
  SDKResult<std::optional<RSAKey>> KeyFor(configfilter::ConfigFileRecord& request) const;
  // The answer made readable, or none when the request is to be made again with a key.
  std::optional<SDKResult<configfilter::ConfigFileResponse>> Open(SDKResult<configfilter::ConfigFileResponse> answer,
                                                                  const std::optional<RSAKey>& key_pair,
                                                                  bool retried) const;

  std::map<std::string, std::shared_ptr<const Crypto>> cryptos_;
};

// Registers the filter, its settings kind and the built-in algorithms.
void RegisterCryptoFilter();

}  // namespace corvane::crypto
