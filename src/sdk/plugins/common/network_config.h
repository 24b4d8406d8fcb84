// The settings both gRPC connectors take: "grpc" under
// global.serverConnector.plugin and "corvane" under config.configConnector.plugin.
#pragma once

#include <cstdint>

#include "corvane/base/result.h"
#include "corvane/config/base_config.h"
#include "sdk/plugins/common/channel_security.h"

namespace corvane::plugincommon {

inline constexpr std::int64_t DefaultMaxCallRecvMsgSize = 52428800;  // 50 MiB
inline constexpr std::int64_t MaxMaxCallRecvMsgSize = 524288000;     // 500 MiB

class NetworkConfig final : public SettingsRecord<NetworkConfig> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("maxCallRecvMsgSize", self.MaxCallRecvMsgSize);
    visit("tlsCaFile", self.Security.CaFile);
    visit("tlsCertFile", self.Security.CertFile);
    visit("tlsKeyFile", self.Security.KeyFile);
    visit("tlsServerName", self.Security.ServerName);
  }

  // A zero or negative size means "not given".
  void SetDefault() override;
  Status Verify() const override;

  // The largest answer, in bytes, that a connection accepts.
  std::int64_t MaxCallRecvMsgSize = 0;
  // TLS towards the server; all empty: plaintext.
  ChannelSecurity Security;
};

}  // namespace corvane::plugincommon
