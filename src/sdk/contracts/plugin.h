// The plugin contract: every replaceable capability of the client library is
// a plugin of a fixed type with a registered name. A client context creates
// one instance of every registered, enabled implementation, initialises them
// in a fixed type order, starts them and destroys them when it ends.
//
//   class MyConnector final : public PluginBase, public ConfigConnector {
//    public:
//     PluginType Type() const override { return TypeConfigConnector; }
//     std::string Name() const override { return "corvane"; }
//     SDKStatus Init(InitContext& ctx) override { ... PluginBase::Init(ctx) ... }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvane/plugin_type.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/client_timings.h"

namespace corvane {

class Configuration;
class ValueContext;
class Engine;
class ConnectionManager;
class Supplier;

// What a plugin's Init gets. One record serves all plugins of a context;
// PluginIndex is overwritten before each Init, so copy it there.
struct InitContext {
  const Configuration* Config = nullptr;
  Supplier* Plugins = nullptr;
  ValueContext* ValueCtx = nullptr;
  ConnectionManager* ConnManager = nullptr;
  std::int32_t PluginIndex = 0;
  std::string SDKContextID;
  // Pauses and deadlines of the context's background work.
  ClientTimings Timings;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual PluginType Type() const = 0;
  virtual std::string Name() const = 0;
  virtual std::int32_t ID() const = 0;
  virtual std::string GetSDKContextID() const = 0;
  virtual SDKStatus Init(InitContext& ctx) = 0;
  virtual SDKStatus Start() = 0;
  virtual SDKStatus Destroy() = 0;
  // Whether the implementation takes part under `config`.
  virtual bool IsEnable(const Configuration& config) const = 0;
};

// The defaults every implementation builds on: it remembers its id and its
// context's identifier at Init; Start and Destroy do nothing.
class PluginBase : public virtual Plugin {
 public:
  PluginType Type() const override { return TypePluginBase; }
  std::string Name() const override { return "TypePluginBase"; }
  std::int32_t ID() const override { return plugin_index_; }
  std::string GetSDKContextID() const override { return sdk_id_; }
  SDKStatus Init(InitContext& ctx) override {
    plugin_index_ = ctx.PluginIndex;
    sdk_id_ = ctx.SDKContextID;
    return {};
  }
  SDKStatus Start() override { return {}; }
  SDKStatus Destroy() override { return {}; }
  bool IsEnable(const Configuration&) const override { return true; }

 private:
  std::int32_t plugin_index_ = 0;
  std::string sdk_id_;
};

// False for implementations that stand aside when the client runs beside a
// local agent (system run mode 1); see global.system.mode.
bool EnabledOutsideAgentMode(const Configuration& config);

}  // namespace corvane
