/*
 * Keeps one process-wide table, per plugin type, of settings kinds keyed by plugin name.
 * Registration stores a prototype made from a sample, the sample's dynamic type for matching and a
 * readable type name. Lookups return an empty table or null when nothing is registered, and
 * NewPluginConfig makes fresh empty records from the prototype.
 */
#include "sdk/config/plugin_config_registry.h"

#include <cxxabi.h>

#include <cstdlib>

namespace corvane {
namespace {

std::map<PluginType, ConfigKinds>& Registry() {
  // A function-local static is built on first use, so registrations made from other static
  // initialisers do not depend on the order files are initialised in.
  static std::map<PluginType, ConfigKinds> registry;
  return registry;
}

}  // namespace

std::string ConfigKindName(const BaseConfig& record) {
  const char* mangled = typeid(record).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);  // NOLINT: allocated by the demangler with malloc
  return name;
}

void RegisterPluginConfigType(PluginType type, std::string_view name, const BaseConfig* sample) {
  // A null sample is ignored without any error.
  if (sample == nullptr) return;
  ConfigKinds& kinds = Registry()[type];
  ConfigKind kind{sample->NewEmpty(), std::type_index(typeid(*sample)), ConfigKindName(*sample)};
  // Finding with the string_view needs no copy; a string is built only for a new name, and a
  // repeated name replaces the earlier kind.
  if (auto it = kinds.find(name); it != kinds.end()) {
    it->second = std::move(kind);
  } else {
    kinds.emplace(std::string(name), std::move(kind));
  }
}

const ConfigKinds& ConfigKindsOf(PluginType type) {
  // A static empty table keeps the returned reference valid for unknown types without adding an
  // entry to the registry.
  static const ConfigKinds kNone;
  const auto& registry = Registry();
  auto it = registry.find(type);
  return it == registry.end() ? kNone : it->second;
}

const ConfigKind* FindConfigKind(PluginType type, std::string_view plugin_name) {
  const ConfigKinds& kinds = ConfigKindsOf(type);
  auto it = kinds.find(plugin_name);
  return it == kinds.end() ? nullptr : &it->second;
}

std::unique_ptr<BaseConfig> NewPluginConfig(PluginType type, std::string_view name) {
  const ConfigKind* kind = FindConfigKind(type, name);
  // Null when the name is not registered under the type.
  return kind != nullptr ? kind->NewRecord() : nullptr;
}

}  // namespace corvane
