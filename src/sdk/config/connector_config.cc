/*
 * Holds the shared defaults and checks of the server connector and the config connector. The two
 * differ in protocol, default addresses, connector type and the key prefix used in error messages;
 * the config connector alone has a connector type to check.
 */
#include "corvane/config/connector_config.h"

#include <fmt/format.h>

#include <chrono>

#include "corvane/base/duration_text.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kDefaultConnectTimeout = milliseconds(500);
constexpr Duration kDefaultMessageTimeout = milliseconds(1500);
constexpr Duration kDefaultConnectionIdleTimeout = seconds(3);
constexpr std::int32_t kDefaultRequestQueueSize = 1000;
constexpr Duration kDefaultServerSwitchInterval = minutes(10);
constexpr Duration kDefaultReconnectInterval = milliseconds(500);
// Below this an idle connection would be torn down between two calls of one exchange.
constexpr Duration kMinTimingInterval = milliseconds(100);

const char* const kServerConnectorProtocol = "grpc";
const char* const kConfigConnectorProtocol = "corvane";
const char* const kDefaultConnectorType = "corvane";
const char* const kDefaultConfigAddress = "127.0.0.1:8093";

}  // namespace

// Both connectors share these timeouts, queue size and intervals; only the protocol and default
// addresses passed in differ.
void ConnectorConfigBase::SetConnectorDefaults(const std::string& protocol, const std::vector<std::string>& addresses) {
  FillIfZero(addresses_, addresses);
  FillIfZero(protocol_, protocol);
  connect_timeout_.SetDefault(kDefaultConnectTimeout);
  message_timeout_.SetDefault(kDefaultMessageTimeout);
  connection_idle_timeout_.SetDefault(kDefaultConnectionIdleTimeout);
  request_queue_size_.SetDefault(kDefaultRequestQueueSize);
  server_switch_interval_.SetDefault(kDefaultServerSwitchInterval);
  reconnect_interval_.SetDefault(kDefaultReconnectInterval);
  plugin_.SetDefault();
}

// Reports every problem rather than stopping at the first. key_prefix names the section in each
// message, e.g. "global.serverConnector.addresses is empty".
VerifyErrors ConnectorConfigBase::CheckConnector(std::string_view key_prefix) const {
  VerifyErrors errs;
  if (addresses_.empty()) errs.Add(fmt::format("{}.addresses is empty", key_prefix));
  if (request_queue_size_.IsSet() && request_queue_size_.Get() < 0) {
    errs.Add(fmt::format("{}.requestQueueSize {} is invalid", key_prefix, request_queue_size_.Get()));
  }
  // Both interval checks run only when the idle timeout is set; an unset one skips them.
  if (connection_idle_timeout_.IsSet()) {
    const Duration idle = connection_idle_timeout_.Get();
    if (idle < kMinTimingInterval) {
      errs.Add(fmt::format("{}.connectionIdleTimeout {} is less than  minimal timing interval {}", key_prefix,
                           FormatGoDuration(idle), FormatGoDuration(kMinTimingInterval)));
    }
    // The switch interval must exceed the idle timeout: idle 3s with switch 10m passes, while idle
    // 10m with switch 10m is reported.
    if (server_switch_interval_.IsSet() && idle >= server_switch_interval_.Get()) {
      errs.Add(fmt::format("{0}.serverSwitchInterval {1} is less than or equal to {0}.connectionIdleTimeout {2}",
                           key_prefix, FormatGoDuration(server_switch_interval_.Get()), FormatGoDuration(idle)));
    }
  }
  return errs;
}

void ServerConnectorConfigImpl::Init() {
  *this = ServerConnectorConfigImpl();
  plugin_.Init();
}

// Passes an empty default address list, unlike the config connector, which defaults to a local
// address.
void ServerConnectorConfigImpl::SetDefault() { SetConnectorDefaults(kServerConnectorProtocol, {}); }

VerifyErrors ServerConnectorConfigImpl::Check() const { return CheckConnector("global.serverConnector"); }

void ConfigConnectorConfigImpl::Init() {
  *this = ConfigConnectorConfigImpl();
  plugin_.Init();
}

void ConfigConnectorConfigImpl::SetDefault() {
  SetConnectorDefaults(kConfigConnectorProtocol, {kDefaultConfigAddress});
  FillIfZero(connector_type_, std::string(kDefaultConnectorType));
}

VerifyErrors ConfigConnectorConfigImpl::Check() const {
  // Adds the connector-type check to the shared checks under the config.configConnector prefix.
  VerifyErrors errs = CheckConnector("config.configConnector");
  if (connector_type_.empty()) errs.Add("config.configConnector.connectorType is empty");
  return errs;
}

}  // namespace corvane
