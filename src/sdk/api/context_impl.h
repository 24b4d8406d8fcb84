// The library's one implementation of SDKContext and the internal accessors
// to what a context owns. Library code and tests reach a context's engine,
// plugins and value store through Internals(); callers of the public API
// cannot, since SDKContext shows only its configuration and life cycle.
//
//   Engine& engine = Internals(*api->SDKContext()).GetEngine();
#pragma once

#include <atomic>
#include <memory>

#include "corvane/api.h"
#include "sdk/contracts/client_timings.h"
#include "sdk/contracts/manager.h"
#include "sdk/flow/engine.h"
#include "sdk/model/value_context.h"
#include "sdk/network/connection_manager.h"

namespace corvane {

class SDKContextImpl final : public SDKContext {
 public:
  SDKContextImpl(std::shared_ptr<Configuration> config, std::unique_ptr<ValueContext> values,
                 std::unique_ptr<ConnectionManager> connections, std::unique_ptr<PluginManager> plugins,
                 std::unique_ptr<Engine> engine);
  ~SDKContextImpl() override;

  const Configuration& GetConfig() const override { return *config_; }
  bool IsDestroyed() const override { return destroyed_.load(); }
  void Destroy() override;

  PluginManager& GetPlugins() { return *plugins_; }
  Engine& GetEngine() { return *engine_; }
  ValueContext& GetValueContext() { return *values_; }

 private:
  std::shared_ptr<Configuration> config_;
  std::unique_ptr<ValueContext> values_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<PluginManager> plugins_;
  std::unique_ptr<Engine> engine_;
  std::atomic<bool> destroyed_{false};
};

// InitContextByConfig with the pauses and deadlines of the context's
// background work given, not the product's (tests shorten them).
SDKResult<std::shared_ptr<SDKContext>> InitContextWithTimings(std::shared_ptr<Configuration> config,
                                                              const ClientTimings& timings);

// Every SDKContext is an SDKContextImpl: its constructor is private to it.
inline SDKContextImpl& Internals(SDKContext& context) { return static_cast<SDKContextImpl&>(context); }

}  // namespace corvane
