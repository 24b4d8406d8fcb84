#include "sdk/contracts/registry.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace corvane {
namespace {

struct Registry {
  std::mutex mu;  // registration happens on one thread at start; the lock keeps tests honest
  std::map<PluginType, PluginInterface> interfaces;
  std::map<PluginType, PluginProxyFactory> proxies;
  std::map<PluginType, std::map<std::string, RegisteredPlugin>> plugins;
  std::atomic<std::int32_t> next_id{0};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void StopProgram(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void RegisterPluginInterface(PluginType type, PluginInterface plugin_interface) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  if (!registry.interfaces.emplace(type, std::move(plugin_interface)).second) {
    StopProgram(fmt::format("duplicate register for plugin type {}", type));
  }
}

void RegisterPluginProxy(PluginType type, PluginProxyFactory proxy) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  if (!registry.proxies.emplace(type, std::move(proxy)).second) {
    StopProgram(fmt::format("duplicate register for plugin proxy type {}", type));
  }
}

void RegisterConfigurablePlugin(PluginFactory factory, const BaseConfig* config) {
  const auto sample = factory();
  const PluginType type = sample->Type();
  const std::string name = sample->Name();
  auto& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mu);
    auto it = registry.interfaces.find(type);
    if (it != registry.interfaces.end() && !it->second.IsImplementedBy(*sample)) {
      StopProgram(NewSDKError(ErrCodePluginError, nullptr, "plugin {} for type {} must implement {} interface", name,
                              type, it->second.Name)
                      ->Error());
    }
    const std::int32_t id = ++registry.next_id;
    registry.plugins[type][name] = RegisteredPlugin{id, std::move(factory)};
  }
  if (config != nullptr) RegisterPluginConfigType(type, name, config);
}

SDKResult<std::int32_t> GetPluginId(PluginType type, const std::string& name) {
  const auto* plugins = RegisteredPluginsOf(type);
  if (plugins == nullptr)
    return Fail(NewSDKError(ErrCodePluginError, nullptr, "GetPlugin: invalid plugin type {}", type));
  auto it = plugins->find(name);
  if (it == plugins->end()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "GetPlugin: plugin name {} not registered", name));
  }
  return it->second.Id;
}

const std::map<std::string, RegisteredPlugin>* RegisteredPluginsOf(PluginType type) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto it = registry.plugins.find(type);
  return it == registry.plugins.end() ? nullptr : &it->second;
}

const PluginProxyFactory* RegisteredProxyOf(PluginType type) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto it = registry.proxies.find(type);
  return it == registry.proxies.end() ? nullptr : &it->second;
}

std::string DescribeRegistry() {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  std::string text = "map[";
  bool first_type = true;
  for (const auto& [type, plugins] : registry.plugins) {
    if (!first_type) text += ' ';
    first_type = false;
    text += fmt::format("{}:map[", type);
    bool first = true;
    for (const auto& [name, plugin] : plugins) {
      if (!first) text += ' ';
      first = false;
      text += fmt::format("{}:{{Id:{}}}", name, plugin.Id);
    }
    text += ']';
  }
  return text + "]";
}

void ResetPluginRegistryForTesting() {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.interfaces.clear();
  registry.proxies.clear();
  registry.plugins.clear();
  registry.next_id = 0;
}

}  // namespace corvane
