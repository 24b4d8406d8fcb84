/*
 * Implements the server connector contract's request validation and event text, and registers the
 * type's interface check and a proxy that forwards every connector call to the real instance
 * unchanged. Registration runs once per process however often it is called.
 */
#include "sdk/contracts/serverconnector/server_connector.h"

#include <fmt/format.h>

#include <mutex>

#include "sdk/contracts/plugin_proxy.h"
#include "sdk/contracts/registry.h"

namespace corvane {

// Only the version is checked; an empty one yields ErrCodeAPIInvalidArgument with the reason as
// cause.
SDKStatus ReportClientRequest::Validate() const {
  if (Version.empty()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument,
                            ErrorCause::Text("ReportClientRequest: version should not be empty"),
                            "fail to validate ReportClientRequest: "));
  }
  return {};
}

// Doubled braces print literal ones; e.g. namespace ns, service svc gives {namespace: "ns",
// service: "svc", event: ...} with the event kind's own text.
std::string ServiceEvent::String() const {
  return fmt::format("{{namespace: \"{}\", service: \"{}\", event: {}}}", Key.ServiceKey.Namespace,
                     Key.ServiceKey.Service, Key.Type);
}

namespace {

class ServerConnectorProxy final : public PluginProxyBase<ServerConnector> {
 public:
  using PluginProxyBase::PluginProxyBase;

  SDKStatus RegisterServiceHandler(const ServiceEventHandler& handler) override {
    return Real().RegisterServiceHandler(handler);
  }
  SDKStatus DeRegisterServiceHandler(const ServiceEventKey& key) override {
    return Real().DeRegisterServiceHandler(key);
  }
  SDKResult<InstanceRegisterResponse> RegisterInstance(const InstanceRegisterRequest& request,
                                                       const std::map<std::string, std::string>& header) override {
    return Real().RegisterInstance(request, header);
  }
  SDKStatus DeregisterInstance(const InstanceDeRegisterRequest& request) override {
    return Real().DeregisterInstance(request);
  }
  SDKStatus Heartbeat(const InstanceHeartbeatRequest& request) override { return Real().Heartbeat(request); }
  SDKResult<ReportClientResponse> ReportClient(const ReportClientRequest& request) override {
    return Real().ReportClient(request);
  }
  SDKStatus UpdateServers(const ServiceEventKey& key) override { return Real().UpdateServers(key); }
  // Forwarded so that the real connector's wait, not the base's immediate post, is used.
  void CallWhenReady(const std::shared_ptr<TaskGroup>& tasks, std::function<void()> go) override {
    Real().CallWhenReady(tasks, std::move(go));
  }
};

}  // namespace

void RegisterServerConnectorType() {
  static std::once_flag once;
  // call_once makes repeat calls harmless; a second RegisterPluginInterface for the type would
  // stop the program.
  std::call_once(once, [] {
    RegisterPluginInterface(TypeServerConnector, InterfaceOf<ServerConnector>("ServerConnector"));
    RegisterPluginProxy(TypeServerConnector, MakeProxyFactory<ServerConnectorProxy, ServerConnector>());
  });
}

}  // namespace corvane
