/*
 * Holds the process-wide plugin registry under one lock: interface checks and proxy factories per
 * type, and each implementation's factory with its id. Duplicate types and implementations that
 * miss their interface stop the program; readers get copies taken under the lock; a test guard
 * swaps the whole state out and back.
 */
#include "sdk/contracts/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane {
namespace {

struct Registrations {
  std::map<PluginType, PluginInterface> interfaces;
  std::map<PluginType, PluginProxyFactory> proxies;
  std::map<PluginType, std::map<std::string, RegisteredPlugin>> plugins;
  std::int32_t next_id = 0;
};

struct Registry {
  Mutex mu;  // registration happens on one thread at start; the lock keeps tests honest
  Registrations current GUARDED_BY(mu);
};

// Built on first use, so registration calls find it ready whatever the order of static
// initialisation.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

// Flushes first, since abort ends the process without exit handlers.
void StopProgram(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void RegisterPluginInterface(PluginType type, PluginInterface plugin_interface) {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  // emplace keeps the first entry and reports false on a repeat.
  if (!registry.current.interfaces.emplace(type, std::move(plugin_interface)).second) {
    StopProgram(fmt::format("duplicate register for plugin type {}", type));
  }
}

void RegisterPluginProxy(PluginType type, PluginProxyFactory proxy) {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  if (!registry.current.proxies.emplace(type, std::move(proxy)).second) {
    StopProgram(fmt::format("duplicate register for plugin proxy type {}", type));
  }
}

namespace {

void Register(PluginFactory factory, const BaseConfig* config, bool placeholder) {
  // A throwaway instance, only to read its type and name and test its interface.
  const auto sample = factory();
  const PluginType type = sample->Type();
  const std::string name = sample->Name();
  auto& registry = TheRegistry();
  {
    MutexLock lock(registry.mu);
    auto it = registry.current.interfaces.find(type);
    // Types with no interface registered yet go unchecked, so interfaces must be registered first.
    if (it != registry.current.interfaces.end() && !it->second.IsImplementedBy(*sample)) {
      StopProgram(NewSDKError(ErrCodePluginError, nullptr, "plugin {} for type {} must implement {} interface", name,
                              type, it->second.Name)
                      ->Error());
    }
    // Ids start at 1; registering the same type and name again replaces the entry under a fresh
    // id.
    const std::int32_t id = ++registry.current.next_id;
    registry.current.plugins[type][name] = RegisteredPlugin{id, std::move(factory), placeholder};
  }
  // Runs outside the lock.
  if (config != nullptr) RegisterPluginConfigType(type, name, config);
}

}  // namespace

void RegisterConfigurablePlugin(PluginFactory factory, const BaseConfig* config) {
  Register(std::move(factory), config, false);
}

void RegisterPlaceholderPlugin(PluginFactory factory) { Register(std::move(factory), nullptr, true); }

SDKResult<std::int32_t> GetPluginId(PluginType type, const std::string& name) {
  const auto plugins = RegisteredPluginsOf(type);
  // Unknown type: plugin error; unknown name under a known type: invalid configuration.
  if (!plugins) return Fail(NewSDKError(ErrCodePluginError, nullptr, "GetPlugin: invalid plugin type {}", type));
  auto it = plugins->find(name);
  if (it == plugins->end()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "GetPlugin: plugin name {} not registered", name));
  }
  return it->second.Id;
}

std::optional<std::map<std::string, RegisteredPlugin>> RegisteredPluginsOf(PluginType type) {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  auto it = registry.current.plugins.find(type);
  if (it == registry.current.plugins.end()) return std::nullopt;
  // A copy, read by the caller without the lock.
  return it->second;
}

std::optional<PluginProxyFactory> RegisteredProxyOf(PluginType type) {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  auto it = registry.current.proxies.find(type);
  if (it == registry.current.proxies.end()) return std::nullopt;
  return it->second;
}

// Map order, so sorted by type then name; e.g. type A with x (id 1) and y (id 2) gives
// map[A:map[x:{Id:1} y:{Id:2}]].
std::string DescribeRegistry() {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  std::string text = "map[";
  bool first_type = true;
  for (const auto& [type, plugins] : registry.current.plugins) {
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

struct ScopedEmptyPluginRegistry::Saved {
  Registrations registrations;
};

// The registry is left empty with next_id 0, so ids in the test restart at 1.
ScopedEmptyPluginRegistry::ScopedEmptyPluginRegistry() : saved_(std::make_unique<Saved>()) {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  std::swap(saved_->registrations, registry.current);
}

ScopedEmptyPluginRegistry::~ScopedEmptyPluginRegistry() {
  auto& registry = TheRegistry();
  MutexLock lock(registry.mu);
  // Registrations made while the guard lived are dropped; the saved ones, ids included, return.
  registry.current = std::move(saved_->registrations);
}

}  // namespace corvane
