/// @file
/// BaseConfig: the settings record of one plugin implementation, and the
/// process-wide table of which record kind each plugin uses.
///
/// A plugin with settings derives its record from SettingsRecord, which supplies
/// the kind and YAML plumbing from the record's field list, and registers a
/// sample once at program start:
///
/// @code
/// class GatewayConfig final : public SettingsRecord<GatewayConfig> {
///  public:
///   template <typename Self, typename Visit>
///   static void VisitFields(Self& self, Visit&& visit) { visit("address", self.address_); }
///   Status Verify() const override;
///   void SetDefault() override;
///  private:
///   std::string address_;
/// };
///
/// GatewayConfig sample;
/// RegisterPluginConfigType(TypeEventReporter, "pushgateway", &sample);
/// @endcode
#pragma once

#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/yaml_fields.h"
#include "corvane/plugin_type.h"

namespace corvane {

/// The settings record of one plugin: what a plugin holder stores, defaults, checks and renders.
class CORVANE_EXPORT BaseConfig {
 public:
  virtual ~BaseConfig() = default;

  /// Ok, or what failed the checks of this record.
  virtual Status Verify() const = 0;
  /// Fills every value of this record that is still absent; running it again changes nothing.
  virtual void SetDefault() = 0;

  /// A record of the same kind with every value absent.
  virtual std::unique_ptr<BaseConfig> NewEmpty() const = 0;
  /// Reads the record's keys from a YAML map; keys it does not know are ignored.
  virtual Status DecodeYaml(const YAML::Node& node) = 0;
  /// The record's keys as a YAML map; absent values are left out.
  virtual YAML::Node EncodeYaml() const = 0;
};

/// BaseConfig for a record that lists its keys in a static VisitFields: the YAML reading,
/// writing and copying come from that list.
template <typename Derived>
class SettingsRecord : public BaseConfig {
 public:
  std::unique_ptr<BaseConfig> NewEmpty() const override { return std::make_unique<Derived>(); }

  Status DecodeYaml(const YAML::Node& node) override {
    try {
      return yaml_fields::DecodeFields(node, static_cast<Derived&>(*this));
    } catch (const YAML::Exception& e) {
      return Fail(std::string(e.what()));
    }
  }

  /// The record's keys as a YAML map; absent values are left out.
  YAML::Node EncodeYaml() const override { return yaml_fields::EncodeFields(static_cast<const Derived&>(*this)); }
};

/// The readable name of a record's kind, as mismatch messages show it.
CORVANE_EXPORT std::string ConfigKindName(const BaseConfig& record);

/// Records the kind of `sample` as the settings of plugin `name` of `type`; a
/// later registration of the same type and name replaces the earlier one. An
/// absent sample records nothing. Called at program start, before any tree exists.
CORVANE_EXPORT void RegisterPluginConfigType(PluginType type, std::string_view name, const BaseConfig* sample);

/// An empty settings record of the kind registered for plugin `name` of `type`,
/// or nullptr when none is registered.
CORVANE_EXPORT std::unique_ptr<BaseConfig> NewPluginConfig(PluginType type, std::string_view name);

}  // namespace corvane
