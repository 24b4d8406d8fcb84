/*
 * Provides the local registry's proxy and registers the localRegistry type. The proxy builds on
 * PluginProxyBase and forwards each LocalRegistry method unchanged to the wrapped plugin it gets
 * from Real(), returning that plugin's result. Registration pairs the interface check with a
 * factory. When a localRegistry plugin is created, the manager passes it to this factory, which
 * wraps it in the proxy.
 */
#include "sdk/contracts/localregistry/local_registry.h"

#include <mutex>

#include "sdk/contracts/plugin_proxy.h"
#include "sdk/contracts/registry.h"

namespace corvane {
namespace {

// Adds no behaviour of its own: each override hands its arguments straight to Real(), and each
// LocalRegistry method needs a matching override here.
class LocalRegistryProxy final : public PluginProxyBase<LocalRegistry> {
 public:
  using PluginProxyBase::PluginProxyBase;

  // include_cache and is_internal_request pass through untouched, so a read through the proxy
  // counts as a visit exactly when the real registry decides it does.
  ServiceInstancesPtr GetInstances(const ServiceKey& key, bool include_cache, bool is_internal_request) override {
    return Real().GetInstances(key, include_cache, is_internal_request);
  }
  SDKResult<std::shared_ptr<Notifier>> LoadInstances(const ServiceKey& key) override {
    return Real().LoadInstances(key);
  }
  SDKStatus UpdateInstances(const ServiceUpdateRequest& request) override { return Real().UpdateInstances(request); }
  ServiceRulePtr GetServiceRouteRule(const ServiceKey& key, bool include_cache) override {
    return Real().GetServiceRouteRule(key, include_cache);
  }
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRouteRule(const ServiceKey& key) override {
    return Real().LoadServiceRouteRule(key);
  }
  ServiceRulePtr GetServiceRateLimitRule(const ServiceKey& key, bool include_cache) override {
    return Real().GetServiceRateLimitRule(key, include_cache);
  }
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRateLimitRule(const ServiceKey& key) override {
    return Real().LoadServiceRateLimitRule(key);
  }
  ServiceRulePtr GetServiceRule(const ServiceEventKey& key, bool include_cache) override {
    return Real().GetServiceRule(key, include_cache);
  }
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRule(const ServiceEventKey& key) override {
    return Real().LoadServiceRule(key);
  }
  ServicesValuePtr GetServicesByMeta(const ServiceKey& key, bool include_cache) override {
    return Real().GetServicesByMeta(key, include_cache);
  }
  SDKResult<std::shared_ptr<Notifier>> LoadServices(const ServiceKey& key) override { return Real().LoadServices(key); }
  void WatchService(const ServiceEventKey& key) override { Real().WatchService(key); }
  void UnwatchService(const ServiceEventKey& key) override { Real().UnwatchService(key); }
  SDKStatus PersistMessage(const std::string& file, const google::protobuf::Message& message) override {
    return Real().PersistMessage(file, message);
  }
  SDKStatus LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) override {
    return Real().LoadPersistedMessage(file, message);
  }
};

}  // namespace

void RegisterLocalRegistryType() {
  static std::once_flag once;
  // call_once registers the interface check and the proxy factory a single time, however often or
  // from however many threads this is called.
  std::call_once(once, [] {
    RegisterPluginInterface(TypeLocalRegistry, InterfaceOf<LocalRegistry>("LocalRegistry"));
    RegisterPluginProxy(TypeLocalRegistry, MakeProxyFactory<LocalRegistryProxy, LocalRegistry>());
  });
}

}  // namespace corvane
