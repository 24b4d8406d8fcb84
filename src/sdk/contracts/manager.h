// The plugin manager of one client context: creates an instance of every
// registered, enabled implementation (of a placeholder only when a chain of
// the configuration names it), initialises them type by type, runs the
// engine's own initialisation last, starts them, serves look-ups and carries
// the plugin event bus.
//
//   PluginManager plugins;
//   if (auto st = plugins.InitPlugins(LoadedPluginTypes, engine, [&] { return engine->Init(ctx); }, ctx); !st.ok()) ...
//   auto connector = plugins.GetPluginAs<ConfigConnector>(TypeConfigConnector, "corvane");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "corvane/plugin_type.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"
#include "sdk/contracts/plugin_event.h"

namespace corvane {

class Configuration;

// The (type, name) pairs the configuration's chains name: the service router
// chain and after-chain, the router the engine falls back to last, the routers
// the local cache gives the system clusters, the circuit breaker chain when
// circuit breaking is on, and the health check chain unless checks are off.
std::set<std::pair<PluginType, std::string>> PluginsNamedByChains(const Configuration& config);

// The view of the manager that plugins and the engine get.
class Supplier {
 public:
  virtual ~Supplier() = default;
  virtual SDKResult<std::shared_ptr<Plugin>> GetPlugin(PluginType type, const std::string& name) const = 0;
  virtual SDKResult<std::vector<std::shared_ptr<Plugin>>> GetPlugins(PluginType type) const = 0;
  virtual std::vector<std::string> GetPluginsByType(PluginType type) const = 0;
  virtual SDKResult<std::shared_ptr<Plugin>> GetPluginById(std::int32_t id) const = 0;
  // Only before the manager is initialised (from a plugin's Init or the engine's).
  virtual void RegisterEventSubscriber(PluginEventType event_type, PluginEventHandler handler) = 0;
  // Only once the manager is initialised.
  virtual const std::vector<PluginEventHandler>& GetEventSubscribers(PluginEventType event_type) const = 0;

  // The plugin under type and name as its interface, or the look-up's error.
  template <typename Interface>
  SDKResult<std::shared_ptr<Interface>> GetPluginAs(PluginType type, const std::string& name) const {
    auto plugin = GetPlugin(type, name);
    if (!plugin.ok()) return Fail(plugin.error());
    auto typed = std::dynamic_pointer_cast<Interface>(*plugin);
    if (!typed) {
      return Fail(
          NewSDKError(ErrCodePluginError, nullptr, "plugin {} of type {} has an unexpected interface", name, type));
    }
    return typed;
  }
};

class PluginManager final : public Supplier {
 public:
  PluginManager() = default;
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Creates and initialises every enabled implementation of `types`, in order,
  // then runs `delegate_init`. On failure every created instance is destroyed.
  SDKStatus InitPlugins(std::span<const PluginType> types, Engine* engine,
                        const std::function<SDKStatus()>& delegate_init, InitContext& init_context);
  // Starts the initialised plugins; after a failure the started ones are destroyed.
  SDKStatus StartPlugins();
  // Destroys every created instance; failures are gathered, destruction goes on.
  SDKStatus DestroyPlugins();

  SDKResult<std::shared_ptr<Plugin>> GetPlugin(PluginType type, const std::string& name) const override;
  SDKResult<std::vector<std::shared_ptr<Plugin>>> GetPlugins(PluginType type) const override;
  std::vector<std::string> GetPluginsByType(PluginType type) const override;
  SDKResult<std::shared_ptr<Plugin>> GetPluginById(std::int32_t id) const override;
  void RegisterEventSubscriber(PluginEventType event_type, PluginEventHandler handler) override;
  const std::vector<PluginEventHandler>& GetEventSubscribers(PluginEventType event_type) const override;

  bool initialized() const { return initialized_.load(); }

 private:
  struct PluginWrapper {
    std::int32_t id = 0;
    std::shared_ptr<Plugin> instance;  // the proxy when the type has one
  };

  // Destroys every created instance, logging failures, and hands `cause` back.
  SDKErrorPtr CleanUp(SDKErrorPtr cause);

  std::map<PluginType, std::map<std::string, PluginWrapper>> plugins_;
  std::map<std::int32_t, std::shared_ptr<Plugin>> id_to_plugins_;
  std::map<PluginEventType, std::vector<PluginEventHandler>> event_subscribers_;
  std::atomic<bool> initialized_{false};
  bool destroyed_ = false;  // every instance has had its Destroy
};

}  // namespace corvane
