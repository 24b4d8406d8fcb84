// PluginConfigs: the per-plugin settings of one plugin type, by plugin name.
//
// Every section that selects plugins owns one holder under the key `plugin`.
// An entry is a settings record of the kind its plugin registered
// (RegisterPluginConfigType) or, until defaulting, a generic key-value map as a
// YAML reader produces; SetDefault turns maps into records, adds records for
// registered plugins that have none and drops names nobody registered.
//
//   Status st = holder.SetPluginConfig("pushgateway", std::make_unique<GatewayConfig>());
//   const auto* gateway = holder.GetPluginConfigAs<GatewayConfig>("pushgateway");
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/base_config.h"
#include "corvane/config/yaml_fields.h"
#include "corvane/plugin_type.h"

namespace corvane {

class CORVANE_EXPORT PluginConfigs {
 public:
  explicit PluginConfigs(PluginType type) : type_(type) {}

  PluginType GetPluginType() const { return type_; }

  // A new, empty record for every plugin registered under the type.
  void Init();
  void SetDefault();
  // Checks the records in name order; the first failure ends the check.
  Status Verify() const;

  // Defaults and checks `value` and stores it; on failure nothing is stored.
  Status SetPluginConfig(const std::string& plugin_name, std::unique_ptr<BaseConfig> value);
  // Stores a generic map under the name; SetDefault reads it into the registered record.
  void SetPluginConfigMap(const std::string& plugin_name, YAML::Node map);

  // The stored record, or nullptr when the name has none (or holds a map not yet defaulted).
  const BaseConfig* GetPluginConfig(std::string_view plugin_name) const;
  BaseConfig* GetPluginConfig(std::string_view plugin_name);

  template <typename T>
  const T* GetPluginConfigAs(std::string_view plugin_name) const {
    return dynamic_cast<const T*>(GetPluginConfig(plugin_name));
  }
  template <typename T>
  T* GetPluginConfigAs(std::string_view plugin_name) {
    return dynamic_cast<T*>(GetPluginConfig(plugin_name));
  }

  bool Empty() const { return entries_.empty(); }
  bool Contains(std::string_view plugin_name) const { return entries_.find(plugin_name) != entries_.end(); }

  YAML::Node EncodeYaml() const;

 private:
  using Entry = std::variant<std::unique_ptr<BaseConfig>, YAML::Node>;

  PluginType type_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The `plugin` key of a section and the by-name access every such section offers.
class CORVANE_EXPORT PluginConfigsOwner {
 public:
  PluginConfigs& GetPlugin() { return plugin_; }
  const PluginConfigs& GetPlugin() const { return plugin_; }

  const BaseConfig* GetPluginConfig(std::string_view plugin_name) const { return plugin_.GetPluginConfig(plugin_name); }
  BaseConfig* GetPluginConfig(std::string_view plugin_name) { return plugin_.GetPluginConfig(plugin_name); }
  Status SetPluginConfig(const std::string& plugin_name, std::unique_ptr<BaseConfig> value) {
    return plugin_.SetPluginConfig(plugin_name, std::move(value));
  }

 protected:
  explicit PluginConfigsOwner(PluginType type) : plugin_(type) {}

  PluginConfigs plugin_;
};

namespace yaml_fields {
template <>
struct FieldCodec<PluginConfigs> {
  static std::optional<YAML::Node> Encode(const PluginConfigs& holder) { return holder.EncodeYaml(); }
};
}  // namespace yaml_fields

}  // namespace corvane
