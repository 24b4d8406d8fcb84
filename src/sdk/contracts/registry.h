// The process-wide plugin registry: which interface each plugin type demands,
// how each type's instances are wrapped, and a factory for every implementation.
//
// Filled once at program start by explicit registration calls (never by static
// initialisation), read-only afterwards. Ids follow registration order: 1, 2, 3, ...
//
//   RegisterPluginInterface(TypeConfigConnector, InterfaceOf<ConfigConnector>("ConfigConnector"));
//   RegisterConfigurablePlugin([] { return std::make_unique<CorvaneConnector>(); }, &connector_settings_sample);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/config/base_config.h"
#include "corvane/plugin_type.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane {

using PluginFactory = std::function<std::unique_ptr<Plugin>()>;

// The interface a type's implementations must fulfil: its name for messages
// and a check that an instance fulfils it.
struct PluginInterface {
  std::string Name;
  std::function<bool(const Plugin&)> IsImplementedBy;
};

template <typename Interface>
PluginInterface InterfaceOf(std::string name) {
  return PluginInterface{std::move(name),
                         [](const Plugin& plugin) { return dynamic_cast<const Interface*>(&plugin) != nullptr; }};
}

// Wraps an instance before the manager hands it out, for types whose callers
// need more than the instance itself (e.g. statistics around each call).
using PluginProxyFactory = std::function<std::shared_ptr<Plugin>(std::shared_ptr<Plugin> real, Engine* engine)>;

struct RegisteredPlugin {
  std::int32_t Id = 0;
  PluginFactory Factory;
  // A stand-in with no behaviour of its own: a context creates it only when
  // one of its chains names it (see PluginsNamedByChains).
  bool Placeholder = false;
};

// A second registration for one type stops the program.
void RegisterPluginInterface(PluginType type, PluginInterface plugin_interface);
void RegisterPluginProxy(PluginType type, PluginProxyFactory proxy);

// Registers an implementation under its type and name with the next id. An
// implementation that misses its type's interface stops the program. With a
// settings sample, the sample's kind becomes the plugin's settings kind.
void RegisterConfigurablePlugin(PluginFactory factory, const BaseConfig* config);
inline void RegisterPlugin(PluginFactory factory) { RegisterConfigurablePlugin(std::move(factory), nullptr); }
// Registers a placeholder: like RegisterPlugin, but instantiated only when a chain names it.
void RegisterPlaceholderPlugin(PluginFactory factory);

// The registered id of an implementation.
SDKResult<std::int32_t> GetPluginId(PluginType type, const std::string& name);

// Copies for the manager, taken under the registry's lock: nullopt when the
// type has no registration.
std::optional<std::map<std::string, RegisteredPlugin>> RegisteredPluginsOf(PluginType type);
std::optional<PluginProxyFactory> RegisteredProxyOf(PluginType type);
// "map[configConnector:map[corvane:{Id:12}] ...]" for diagnostics.
std::string DescribeRegistry();

// Tests: the registry is empty while the guard lives, so a test builds its
// own; the registrations made before come back when it goes.
//
//   class ManagerTest : public ::testing::Test {
//     ScopedEmptyPluginRegistry registry_;   // first member: outlives the rest
//   };
class ScopedEmptyPluginRegistry {
 public:
  ScopedEmptyPluginRegistry();
  ~ScopedEmptyPluginRegistry();
  ScopedEmptyPluginRegistry(const ScopedEmptyPluginRegistry&) = delete;
  ScopedEmptyPluginRegistry& operator=(const ScopedEmptyPluginRegistry&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Stops the program for a programming error that no caller can handle.
[[noreturn]] void StopProgram(const std::string& message);

}  // namespace corvane
