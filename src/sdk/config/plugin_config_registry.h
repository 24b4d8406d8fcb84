// The process-wide table of settings kinds, as the plugin holders read it.
// Written only by RegisterPluginConfigType during program start, so readers
// take no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "corvane/config/base_config.h"
#include "corvane/plugin_type.h"

namespace corvane {

struct ConfigKind {
  std::unique_ptr<BaseConfig> prototype;
  std::type_index type;
  std::string name;

  bool Matches(const BaseConfig& record) const { return std::type_index(typeid(record)) == type; }
  std::unique_ptr<BaseConfig> NewRecord() const { return prototype->NewEmpty(); }
};

using ConfigKinds = std::map<std::string, ConfigKind, std::less<>>;

// The kinds registered under a type, by plugin name (empty when none).
const ConfigKinds& ConfigKindsOf(PluginType type);
const ConfigKind* FindConfigKind(PluginType type, std::string_view plugin_name);

}  // namespace corvane
