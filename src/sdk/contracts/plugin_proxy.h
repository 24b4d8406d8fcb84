// PluginProxyBase: what every per-type proxy shares. The manager hands out
// only proxies; a proxy holds the real instance typed as its type's interface
// and the context's engine, and forwards every plugin operation unchanged.
// A type's proxy derives from it and forwards (or wraps) the type's own operations.
//
//   class LocalRegistryProxy final : public PluginProxyBase<LocalRegistry> {
//     using PluginProxyBase::PluginProxyBase;
//     ServiceInstancesPtr GetInstances(...) override { return Real().GetInstances(...); }
//   };
//   RegisterPluginProxy(TypeLocalRegistry, MakeProxyFactory<LocalRegistryProxy, LocalRegistry>());
#pragma once

#include <memory>
#include <string>

#include "sdk/contracts/plugin.h"
#include "sdk/contracts/registry.h"

namespace corvane {

template <typename Interface>
class PluginProxyBase : public Interface {
 public:
  PluginProxyBase(std::shared_ptr<Interface> real, Engine* engine) : real_(std::move(real)), engine_(engine) {}

  PluginType Type() const override { return real_->Type(); }
  std::string Name() const override { return real_->Name(); }
  std::int32_t ID() const override { return real_->ID(); }
  std::string GetSDKContextID() const override { return real_->GetSDKContextID(); }
  SDKStatus Init(InitContext& ctx) override { return real_->Init(ctx); }
  SDKStatus Start() override { return real_->Start(); }
  SDKStatus Destroy() override { return real_->Destroy(); }
  bool IsEnable(const Configuration& config) const override { return real_->IsEnable(config); }

  // The wrapped instance (tests reach the implementation through it).
  Interface& Real() const { return *real_; }
  const std::shared_ptr<Interface>& RealPtr() const { return real_; }
  Engine* GetEngine() const { return engine_; }

 private:
  std::shared_ptr<Interface> real_;
  Engine* engine_;
};

// A factory for the registry's proxy table. An instance that does not fulfil
// the interface is handed out unwrapped (registration already refuses those).
template <typename Proxy, typename Interface>
PluginProxyFactory MakeProxyFactory() {
  return [](std::shared_ptr<Plugin> real, Engine* engine) -> std::shared_ptr<Plugin> {
    auto typed = std::dynamic_pointer_cast<Interface>(real);
    if (!typed) return real;
    return std::make_shared<Proxy>(std::move(typed), engine);
  };
}

// The real instance behind a proxy the manager handed out, or the plugin itself.
template <typename Impl, typename Interface>
std::shared_ptr<Impl> UnwrapProxy(const std::shared_ptr<Interface>& plugin) {
  if (auto proxy = std::dynamic_pointer_cast<PluginProxyBase<Interface>>(plugin)) {
    return std::dynamic_pointer_cast<Impl>(proxy->RealPtr());
  }
  return std::dynamic_pointer_cast<Impl>(plugin);
}

}  // namespace corvane
