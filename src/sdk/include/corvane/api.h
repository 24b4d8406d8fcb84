// The public configuration API of the client library.
//
// Each constructor builds one complete, started client context (configuration
// defaulted and verified, plugins initialised and started, periodic tasks
// running) or returns why it could not:
//
//   auto config = std::make_shared<ConfigurationImpl>();
//   config->Init();
//   config->GetConfigFile().GetConfigConnectorConfig().SetAddresses({"127.0.0.1:8093"});
//   auto api = NewConfigAPIByConfig(config);
//   if (!api.ok()) ...;
//   auto file = (*api)->FetchConfigFile({.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml",
//                                        .Subscribe = true, .Mode = AgentMode});
//   ...
//   (*api)->SDKContext()->Destroy();   // stops every task and plugin of the context
//
// Contexts made from one configuration object share it; each has its own
// plugins, connections and tasks.
#pragma once

#include <memory>
#include <string>

#include "corvane/base/export.h"
#include "corvane/config/configuration.h"
#include "corvane/config_file.h"
#include "corvane/sdk_error.h"

namespace corvane {

// One running instance of the client library. Only the library makes them.
class CORVANE_EXPORT SDKContext {
 public:
  virtual ~SDKContext() = default;
  virtual const Configuration& GetConfig() const = 0;
  // True once Destroy has begun.
  virtual bool IsDestroyed() const = 0;
  // Stops the engine's tasks and destroys the plugins; idempotent. A context
  // that is dropped without it is destroyed when its last owner lets go.
  virtual void Destroy() = 0;

 private:
  friend class SDKContextImpl;
  SDKContext() = default;
};

class CORVANE_EXPORT ConfigAPI {
 public:
  explicit ConfigAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  // A subscribed file.
  SDKResult<std::shared_ptr<ConfigFile>> GetConfigFile(const std::string& ns, const std::string& file_group,
                                                       const std::string& file_name);
  // The caller's request as it stands.
  SDKResult<std::shared_ptr<ConfigFile>> FetchConfigFile(const GetConfigFileRequest& request);
  SDKStatus CreateConfigFile(const std::string& ns, const std::string& file_group, const std::string& file_name,
                             const std::string& content);
  SDKStatus UpdateConfigFile(const std::string& ns, const std::string& file_group, const std::string& file_name,
                             const std::string& content);
  SDKStatus PublishConfigFile(const std::string& ns, const std::string& file_group, const std::string& file_name);

  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

class CORVANE_EXPORT ConfigGroupAPI {
 public:
  explicit ConfigGroupAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  SDKResult<std::shared_ptr<ConfigFileGroup>> GetConfigGroup(const std::string& ns, const std::string& group);
  SDKResult<std::shared_ptr<ConfigFileGroup>> FetchConfigGroup(const GetConfigGroupRequest& request);

  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

// Registers the built-in plugins, their settings kinds and the default loggers,
// once per process. The constructors below call it; call it yourself before
// building a configuration that names plugin settings.
CORVANE_EXPORT void RegisterBuiltinPlugins();

// Builds and starts a client context from `config` (defaulted and verified in place).
CORVANE_EXPORT SDKResult<std::shared_ptr<SDKContext>> InitContextByConfig(std::shared_ptr<Configuration> config);

CORVANE_EXPORT SDKResult<std::unique_ptr<ConfigAPI>> NewConfigAPIByConfig(std::shared_ptr<Configuration> config);
CORVANE_EXPORT SDKResult<std::unique_ptr<ConfigGroupAPI>> NewConfigGroupAPIByConfig(
    std::shared_ptr<Configuration> config);

// The library's identity, as its tokens and client labels show it.
inline constexpr const char* kClientName = "corvane-cpp";
inline constexpr const char* kClientVersion = "v1.6.0";

}  // namespace corvane
