/// @file
/// Connections to the servers: the discovery service (global.serverConnector)
/// and the configuration service (config.configConnector). Both share the
/// addresses, timing and token settings and the same checks, under their own keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/plugin_configs.h"
#include "corvane/config/setting_value.h"
#include "corvane/config/verify_errors.h"
#include "corvane/config/yaml_fields.h"

namespace corvane {

/// What both server connections share: addresses, protocol, timing, queue size and token.
class CORVANE_EXPORT ConnectorConfigBase : public PluginConfigsOwner {
 public:
  /// The `addresses` setting.
  ///@{
  const std::vector<std::string>& GetAddresses() const { return addresses_; }
  void SetAddresses(std::vector<std::string> addresses) { addresses_ = std::move(addresses); }
  ///@}
  /// The `protocol` setting.
  ///@{
  const std::string& GetProtocol() const { return protocol_; }
  void SetProtocol(std::string protocol) { protocol_ = std::move(protocol); }
  ///@}
  /// The `connectTimeout` setting.
  ///@{
  Duration GetConnectTimeout() const { return connect_timeout_.Get(); }
  void SetConnectTimeout(Duration timeout) { connect_timeout_.Set(timeout); }
  ///@}
  /// The `messageTimeout` setting.
  ///@{
  Duration GetMessageTimeout() const { return message_timeout_.Get(); }
  void SetMessageTimeout(Duration timeout) { message_timeout_.Set(timeout); }
  ///@}
  /// The `connectionIdleTimeout` setting.
  ///@{
  Duration GetConnectionIdleTimeout() const { return connection_idle_timeout_.Get(); }
  void SetConnectionIdleTimeout(Duration timeout) { connection_idle_timeout_.Set(timeout); }
  ///@}
  /// The `requestQueueSize` setting.
  ///@{
  std::int32_t GetRequestQueueSize() const { return request_queue_size_.Get(); }
  void SetRequestQueueSize(std::int32_t size) { request_queue_size_.Set(size); }
  ///@}
  /// The `serverSwitchInterval` setting.
  ///@{
  Duration GetServerSwitchInterval() const { return server_switch_interval_.Get(); }
  void SetServerSwitchInterval(Duration interval) { server_switch_interval_.Set(interval); }
  ///@}
  /// The `reconnectInterval` setting.
  ///@{
  Duration GetReconnectInterval() const { return reconnect_interval_.Get(); }
  void SetReconnectInterval(Duration interval) { reconnect_interval_.Set(interval); }
  ///@}
  /// The `token` setting.
  ///@{
  const std::string& GetToken() const { return token_; }
  void SetToken(std::string token) { token_ = std::move(token); }
  ///@}

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("addresses", self.addresses_);
    visit("protocol", self.protocol_);
    visit("connectTimeout", self.connect_timeout_);
    visit("messageTimeout", self.message_timeout_);
    visit("connectionIdleTimeout", self.connection_idle_timeout_);
    visit("requestQueueSize", self.request_queue_size_);
    visit("serverSwitchInterval", self.server_switch_interval_);
    visit("reconnectInterval", self.reconnect_interval_);
    visit("plugin", self.plugin_);
    visit("token", yaml_fields::Secret{self.token_});
  }

 protected:
  /// A connection section whose plugins are of `type`.
  explicit ConnectorConfigBase(PluginType type) : PluginConfigsOwner(type) {}

  /// Timing defaults are the same for both servers; protocol and addresses are not.
  void SetConnectorDefaults(const std::string& protocol, const std::vector<std::string>& addresses);
  /// Failures are named under `key_prefix` ("global.serverConnector", ...).
  VerifyErrors CheckConnector(std::string_view key_prefix) const;

  std::vector<std::string> addresses_;
  std::string protocol_;
  Optional<Duration> connect_timeout_;
  Optional<Duration> message_timeout_;
  Optional<Duration> connection_idle_timeout_;
  Optional<std::int32_t> request_queue_size_;
  Optional<Duration> server_switch_interval_;
  Optional<Duration> reconnect_interval_;
  std::string token_;
};

/// global.serverConnector: the discovery service; its addresses are required.
class CORVANE_EXPORT ServerConnectorConfigImpl final : public ConnectorConfigBase {
 public:
  ServerConnectorConfigImpl() : ConnectorConfigBase(TypeServerConnector) {}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }
};

/// config.configConnector: the configuration service and the connector plugin that talks to it.
class CORVANE_EXPORT ConfigConnectorConfigImpl final : public ConnectorConfigBase {
 public:
  ConfigConnectorConfigImpl() : ConnectorConfigBase(TypeConfigConnector) {}

  /// The `connectorType` setting.
  ///@{
  const std::string& GetConnectorType() const { return connector_type_; }
  void SetConnectorType(std::string connector_type) { connector_type_ = std::move(connector_type); }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    ConnectorConfigBase::VisitFields(self, visit);
    visit("connectorType", self.connector_type_);
  }

 private:
  std::string connector_type_;
};

}  // namespace corvane
