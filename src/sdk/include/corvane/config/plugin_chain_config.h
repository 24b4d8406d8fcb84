/// @file
/// The shape shared by the stat reporters, the event reporters and the
/// configuration filters: an on/off switch, the ordered chain of plugin names to
/// run, and their per-plugin settings.
#pragma once

#include <string>
#include <vector>

#include "corvane/base/export.h"
#include "corvane/config/plugin_configs.h"
#include "corvane/config/setting_value.h"

namespace corvane {

/// A section that runs a chain of plugins: `enable`, `chain` (plugin names in order) and `plugin`.
class CORVANE_EXPORT PluginChainConfig : public PluginConfigsOwner {
 public:
  /// The `enable` setting.
  ///@{
  bool IsEnable() const { return enable_.Get(); }
  void SetEnable(bool enable) { enable_.Set(enable); }
  ///@}
  /// The `chain` setting.
  ///@{
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> chain) { chain_ = std::move(chain); }
  ///@}

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("enable", self.enable_);
    visit("chain", self.chain_);
    visit("plugin", self.plugin_);
  }

 protected:
  /// A chain of plugins of `type`.
  explicit PluginChainConfig(PluginType type) : PluginConfigsOwner(type) {}

  Optional<bool> enable_;
  std::vector<std::string> chain_;
};

}  // namespace corvane
