/// @file
/// PluginConfigs: the per-plugin settings of one plugin type, by plugin name.
///
/// Every section that selects plugins owns one holder under the key `plugin`.
/// An entry is a settings record of the kind its plugin registered
/// (RegisterPluginConfigType) or, until defaulting, a generic key-value map as a
/// YAML reader produces; SetDefault turns maps into records, adds records for
/// registered plugins that have none and drops names nobody registered.
///
/// @code
/// Status st = holder.SetPluginConfig("pushgateway", std::make_unique<GatewayConfig>());
/// const auto* gateway = holder.GetPluginConfigAs<GatewayConfig>("pushgateway");
/// @endcode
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

/// The per-plugin settings of one plugin type (the `plugin` key of a section), by plugin name.
class CORVANE_EXPORT PluginConfigs {
 public:
  /// An empty holder for the plugins of `type`.
  explicit PluginConfigs(PluginType type) : type_(type) {}

  /// The plugin type whose settings these are.
  PluginType GetPluginType() const { return type_; }

  /// A new, empty record for every plugin registered under the type.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Checks the records in name order; the first failure ends the check.
  Status Verify() const;

  /// Defaults and checks `value` and stores it; on failure nothing is stored.
  Status SetPluginConfig(const std::string& plugin_name, std::unique_ptr<BaseConfig> value);
  /// Stores a generic map under the name; SetDefault reads it into the registered record.
  void SetPluginConfigMap(const std::string& plugin_name, YAML::Node map);

  /// The stored record, or nullptr when the name has none (or holds a map not yet defaulted).
  const BaseConfig* GetPluginConfig(std::string_view plugin_name) const;
  /// The stored record, for changing it in place; nullptr as above.
  BaseConfig* GetPluginConfig(std::string_view plugin_name);

  /// The stored record as its own type; nullptr when absent or of another kind.
  template <typename T>
  const T* GetPluginConfigAs(std::string_view plugin_name) const {
    return dynamic_cast<const T*>(GetPluginConfig(plugin_name));
  }
  /// The stored record as its own type, for changing it in place.
  template <typename T>
  T* GetPluginConfigAs(std::string_view plugin_name) {
    return dynamic_cast<T*>(GetPluginConfig(plugin_name));
  }

  /// True when no plugin has settings here.
  bool Empty() const { return entries_.empty(); }
  /// Whether the named plugin has settings here.
  bool Contains(std::string_view plugin_name) const { return entries_.find(plugin_name) != entries_.end(); }

  /// The settings as a YAML map by plugin name.
  YAML::Node EncodeYaml() const;

 private:
  using Entry = std::variant<std::unique_ptr<BaseConfig>, YAML::Node>;

  PluginType type_;
  std::map<std::string, Entry, std::less<>> entries_;
};

/// The `plugin` key of a section and the by-name access every such section offers.
class CORVANE_EXPORT PluginConfigsOwner {
 public:
  /// The `plugin` key: settings by plugin name.
  ///@{
  PluginConfigs& GetPlugin() { return plugin_; }
  const PluginConfigs& GetPlugin() const { return plugin_; }
  ///@}

  /// The named plugin's record (see PluginConfigs::GetPluginConfig).
  ///@{
  const BaseConfig* GetPluginConfig(std::string_view plugin_name) const { return plugin_.GetPluginConfig(plugin_name); }
  BaseConfig* GetPluginConfig(std::string_view plugin_name) { return plugin_.GetPluginConfig(plugin_name); }
  ///@}
  /// Defaults, checks and stores the named plugin's record (see PluginConfigs::SetPluginConfig).
  Status SetPluginConfig(const std::string& plugin_name, std::unique_ptr<BaseConfig> value) {
    return plugin_.SetPluginConfig(plugin_name, std::move(value));
  }

 protected:
  /// A section whose `plugin` key holds settings of `type`.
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
