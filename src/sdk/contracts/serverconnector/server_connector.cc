#include "sdk/contracts/serverconnector/server_connector.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane {

SDKStatus ReportClientRequest::Validate() const {
  if (Version.empty()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument,
                            ErrorCause::Text("ReportClientRequest: version should not be empty"),
                            "fail to validate ReportClientRequest: "));
  }
  return {};
}

void RegisterServerConnectorType() {
  static std::once_flag once;
  std::call_once(once,
                 [] { RegisterPluginInterface(TypeServerConnector, InterfaceOf<ServerConnector>("ServerConnector")); });
}

}  // namespace corvane
