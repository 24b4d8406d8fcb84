/*
 * Runs the plugin lifecycle of one client context: choosing which plugins to create, then
 * initialising, starting and destroying them, and looking them up by type, name or id. InitPlugins
 * fills plugins_ (type, then name, then wrapper) and id_to_plugins_, and it must succeed before
 * StartPlugins will run. CleanUp or DestroyPlugins destroys everything in plugins_, and
 * DestroyPlugins does nothing once either has run. Event subscribers may be registered only before
 * initialisation and read only after it; breaking either order stops the program.
 */
#include "sdk/contracts/manager.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <utility>

#include "corvane/config/configuration.h"
#include "corvane/config/consumer_config.h"
#include "corvane/config/server_services.h"
#include "corvane/log.h"
#include "sdk/contracts/registry.h"

namespace corvane {
namespace {

// Used when a type never went through InitPlugins, so plugins_ has no entry for it.
SDKErrorPtr InvalidType(PluginType type) {
  return NewSDKError(ErrCodePluginError, nullptr, "GetPlugin: invalid plugin type {}", type);
}

}  // namespace

// Collects the (type, name) pairs the configuration actually uses; InitPlugins creates a
// placeholder plugin only when its pair is in this set. Example: a router chain
// ["ruleBasedRouter"] and an after-chain ["filterOnlyRouter"] give two router pairs, because the
// set keeps the second "filterOnlyRouter" only once.
std::set<std::pair<PluginType, std::string>> PluginsNamedByChains(const Configuration& config) {
  std::set<std::pair<PluginType, std::string>> named;
  auto add = [&named](PluginType type, const std::vector<std::string>& names) {
    for (const auto& name : names) named.emplace(type, name);
  };
  const auto& consumer = config.GetConsumer();
  add(TypeServiceRouter, consumer.GetServiceRouter().GetChain());
  add(TypeServiceRouter, consumer.GetServiceRouter().GetAfterChain());
  // The engine's final router when the after-chain names neither final router.
  add(TypeServiceRouter, {"filterOnlyRouter"});
  // The local cache routes the system clusters through these two.
  if (!GetServerServices(config).All().empty()) add(TypeServiceRouter, {"dstMetaRouter", "nearbyBasedRouter"});
  // Circuit-breaker names count only when the breaker is enabled, and health-check names only when
  // the check is not set to "never".
  if (consumer.GetCircuitBreaker().IsEnable()) add(TypeCircuitBreaker, consumer.GetCircuitBreaker().GetChain());
  if (consumer.GetHealthCheck().GetWhen() != "never") add(TypeHealthCheck, consumer.GetHealthCheck().GetChain());
  return named;
}

SDKStatus PluginManager::InitPlugins(std::span<const PluginType> types, Engine* engine,
                                     const std::function<SDKStatus()>& delegate_init, InitContext& init_context) {
  // A second call is refused rather than creating a second set of plugins on top of the first.
  if (initialized_.load()) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "manager has been initialized"));

  const auto named = PluginsNamedByChains(*init_context.Config);
  std::vector<PluginWrapper> to_init;
  for (const PluginType type : types) {
    const auto registered = RegisteredPluginsOf(type);
    // A requested type with no registered implementation aborts the whole start-up. The requested
    // types, the registry description and the error are printed to stdout, and CleanUp destroys
    // the plugins already made for earlier types.
    if (!registered || registered->empty()) {
      auto error = NewSDKError(ErrCodePluginError, nullptr, "InitPlugins: invalid plugin type {}", type);
      std::string requested;
      for (const PluginType t : types) requested += fmt::format("{}{}", requested.empty() ? "" : " ", t);
      std::printf("[%s] %s %s", requested.c_str(), DescribeRegistry().c_str(), error->Error().c_str());
      std::fflush(stdout);
      return Fail(CleanUp(error));
    }
    plugins_[type];  // a type whose placeholders all stay uncreated still answers "name not registered"
    for (const auto& [name, plugin] : *registered) {
      if (plugin.Placeholder && !named.contains({type, name})) continue;
      // A plugin is created and wrapped by the type's proxy when one is registered. Only then is
      // it asked whether the configuration enables it; a disabled instance is dropped without Init
      // or Destroy.
      std::shared_ptr<Plugin> instance = plugin.Factory();
      if (const auto proxy = RegisteredProxyOf(type)) instance = (*proxy)(std::move(instance), engine);
      if (!instance->IsEnable(*init_context.Config)) continue;
      PluginWrapper wrapper{plugin.Id, instance};
      // Keyed by the instance's own Name(), so when two registrations report the same name, the
      // later one replaces the earlier in plugins_ while both stay in to_init.
      plugins_[type][instance->Name()] = wrapper;
      to_init.push_back(std::move(wrapper));
    }
  }

  // Initialisation starts only after the plugins of every type exist, and runs in creation order.
  // PluginIndex is set to each plugin's id before its Init. The first failure destroys every
  // created plugin, including those not yet initialised.
  for (auto& wrapper : to_init) {
    init_context.PluginIndex = wrapper.id;
    if (auto st = wrapper.instance->Init(init_context); !st.ok()) {
      return Fail(CleanUp(NewSDKError(ErrCodePluginError, st.error(), "InitPlugins: fail to init plugin name {}:{}",
                                      wrapper.instance->Type(), wrapper.instance->Name())));
    }
    // Only plugins whose Init succeeded become reachable by id, and only these are started by
    // StartPlugins.
    id_to_plugins_[wrapper.id] = wrapper.instance;
    log::Base()->Infof("Initialized plugin type {}, name {}, id {}", wrapper.instance->Type(), wrapper.instance->Name(),
                       wrapper.id);
  }

  if (delegate_init) {
    if (auto st = delegate_init(); !st.ok()) {
      return Fail(CleanUp(NewSDKError(ErrCodePluginError, st.error(), "InitPlugins: fail to init delegate")));
    }
  }
  // Set last, so a failing delegate leaves the manager uninitialised and StartPlugins refuses to
  // run.
  initialized_.store(true);
  return {};
}

// Destroys every plugin in plugins_, initialised or not, and logs each failure instead of
// returning it. It hands back `cause` so callers can write Fail(CleanUp(error)), and setting
// destroyed_ turns a later DestroyPlugins into a no-op.
SDKErrorPtr PluginManager::CleanUp(SDKErrorPtr cause) {
  destroyed_ = true;
  for (auto& [type, by_name] : plugins_) {
    for (auto& [name, wrapper] : by_name) {
      if (auto st = wrapper.instance->Destroy(); !st.ok()) {
        log::Base()->Errorf("fail to destroy plugin {}:{}, err {}", type, name, st.error()->Error());
      }
    }
  }
  return cause;
}

SDKStatus PluginManager::StartPlugins() {
  if (!initialized_.load())
    return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "manager has not been initialized"));
  std::vector<std::shared_ptr<Plugin>> started;
  // The first failing Start makes every plugin started so far, the failing one included, be
  // destroyed, and its status is returned; plugins not yet reached are left untouched here.
  for (const auto& [id, plugin] : id_to_plugins_) {
    started.push_back(plugin);
    if (auto st = plugin->Start(); !st.ok()) {
      log::Base()->Errorf("fail to start plugin {}, err is {}", plugin->Name(), st.error()->Error());
      for (const auto& to_destroy : started) (void)to_destroy->Destroy();
      return st;
    }
  }
  return {};
}

SDKStatus PluginManager::DestroyPlugins() {
  if (std::exchange(destroyed_, true)) return {};  // a failed start-up already destroyed them
  // Every plugin is destroyed even after a failure. Each failure adds one "DestroyPlugins: plugin
  // type:name error, cause" part, and the parts are joined with "; " to form the cause of a single
  // error.
  std::string combined;
  for (auto& [type, by_name] : plugins_) {
    for (auto& [name, wrapper] : by_name) {
      if (auto st = wrapper.instance->Destroy(); !st.ok()) {
        if (!combined.empty()) combined += "; ";
        combined += fmt::format("DestroyPlugins: plugin {}:{} error, {}", type, name, st.error()->Error());
      }
    }
  }
  if (combined.empty()) return {};
  return Fail(NewSDKError(ErrCodePluginError, ErrorCause::Text(combined), "DestroyPlugins: plugins destroy errors"));
}

// A type absent from plugins_ fails as an invalid plugin type (ErrCodePluginError). A known type
// without that name fails as a configuration error (ErrCodeAPIInvalidConfig).
SDKResult<std::shared_ptr<Plugin>> PluginManager::GetPlugin(PluginType type, const std::string& name) const {
  auto by_type = plugins_.find(type);
  if (by_type == plugins_.end()) return Fail(InvalidType(type));
  auto it = by_type->second.find(name);
  if (it == by_type->second.end()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "GetPlugin: plugin name {} not registered", name));
  }
  return it->second.instance;
}

// Returns the instances in the name map's iteration order; a known type with nothing enabled gives
// an empty list, not an error.
SDKResult<std::vector<std::shared_ptr<Plugin>>> PluginManager::GetPlugins(PluginType type) const {
  auto by_type = plugins_.find(type);
  if (by_type == plugins_.end()) return Fail(InvalidType(type));
  std::vector<std::shared_ptr<Plugin>> result;
  for (const auto& [name, wrapper] : by_type->second) result.push_back(wrapper.instance);
  return result;
}

// Unlike GetPlugins, an unknown type yields an empty list of names rather than an error.
std::vector<std::string> PluginManager::GetPluginsByType(PluginType type) const {
  std::vector<std::string> names;
  if (auto by_type = plugins_.find(type); by_type != plugins_.end()) {
    for (const auto& [name, wrapper] : by_type->second) names.push_back(name);
  }
  return names;
}

// Only plugins that passed Init are found here.
SDKResult<std::shared_ptr<Plugin>> PluginManager::GetPluginById(std::int32_t id) const {
  auto it = id_to_plugins_.find(id);
  if (it == id_to_plugins_.end()) {
    return Fail(NewSDKError(ErrCodePluginError, nullptr, "GetPluginById: not registered plugin id {}", id));
  }
  return it->second;
}

void PluginManager::RegisterEventSubscriber(PluginEventType event_type, PluginEventHandler handler) {
  // Registering after InitPlugins has succeeded stops the program.
  if (initialized_.load()) StopProgram("manager has initialized");
  event_subscribers_[event_type].push_back(std::move(handler));
}

const std::vector<PluginEventHandler>& PluginManager::GetEventSubscribers(PluginEventType event_type) const {
  // kNone lets an event type without subscribers return a reference to an empty list; reading
  // before initialisation stops the program.
  static const std::vector<PluginEventHandler> kNone;
  if (!initialized_.load()) StopProgram("manager has not initialized");
  auto it = event_subscribers_.find(event_type);
  return it == event_subscribers_.end() ? kNone : it->second;
}

}  // namespace corvane
