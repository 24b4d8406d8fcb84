/// @file
/// The public configuration API of the client library.
///
/// Each constructor builds one complete, started client context (configuration
/// defaulted and verified, plugins initialised and started, periodic tasks
/// running) or returns why it could not:
///
/// @code
/// auto config = std::make_shared<ConfigurationImpl>();
/// config->Init();
/// config->GetConfigFile().GetConfigConnectorConfig().SetAddresses({"127.0.0.1:8093"});
/// auto api = NewConfigAPIByConfig(config);
/// if (!api.ok()) ...;
/// auto file = (*api)->FetchConfigFile({.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml",
///                                      .Subscribe = true, .Mode = AgentMode});
/// ...
/// (*api)->SDKContext()->Destroy();   // stops every task and plugin of the context
/// @endcode
///
/// Contexts made from one configuration object share it; each has its own
/// plugins, connections and tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane/base/export.h"
#include "corvane/config/configuration.h"
#include "corvane/config_file.h"
#include "corvane/health.h"
#include "corvane/sdk_error.h"

namespace corvane {

/// One running instance of the client library. Only the library makes them.
class CORVANE_EXPORT SDKContext {
 public:
  virtual ~SDKContext() = default;
  /// The verified configuration the context runs with.
  virtual const Configuration& GetConfig() const = 0;
  /// True once Destroy has begun.
  virtual bool IsDestroyed() const = 0;
  /// Stops the engine's tasks and destroys the plugins; idempotent. A context
  /// that is dropped without it is destroyed when its last owner lets go.
  virtual void Destroy() = 0;

 private:
  friend class SDKContextImpl;
  SDKContext() = default;
};

/// Reading, watching and changing configuration files. Made by NewConfigAPIByConfig; every call is thread-safe.
class CORVANE_EXPORT ConfigAPI {
 public:
  /// An API object over a running client context.
  explicit ConfigAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  /// A subscribed file.
  SDKResult<std::shared_ptr<ConfigFile>> GetConfigFile(const std::string& ns, const std::string& file_group,
                                                       const std::string& file_name);
  /// The caller's request as it stands.
  SDKResult<std::shared_ptr<ConfigFile>> FetchConfigFile(const GetConfigFileRequest& request);
  /// The same without a thread waiting for the centre: the pull's calls are
  /// asynchronous and its retry pauses are timers. `done` gets the result
  /// once, on a library thread (or on the caller's when it is at hand); keep
  /// it short, and do not destroy the context from it. After Destroy it gets
  /// ErrCodeInvalidStateError.
  void FetchConfigFileAsync(const GetConfigFileRequest& request,
                            std::function<void(SDKResult<std::shared_ptr<ConfigFile>>)> done);
  /// Creates a file on the server; names are checked first (CheckConfigFileMetadata).
  SDKStatus CreateConfigFile(const std::string& ns, const std::string& file_group, const std::string& file_name,
                             const std::string& content);
  /// Replaces the content of a file on the server (not yet released).
  SDKStatus UpdateConfigFile(const std::string& ns, const std::string& file_group, const std::string& file_name,
                             const std::string& content);
  /// Releases the file's current content.
  SDKStatus PublishConfigFile(const std::string& ns, const std::string& file_group, const std::string& file_name);

  /// The client context the object uses; Destroy() on it stops every task.
  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

/// Reading and watching configuration groups (the list of files a group releases). Made by NewConfigGroupAPIByConfig.
class CORVANE_EXPORT ConfigGroupAPI {
 public:
  /// An API object over a running client context.
  explicit ConfigGroupAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  /// A watched group, shared by every caller that asks for it.
  SDKResult<std::shared_ptr<ConfigFileGroup>> GetConfigGroup(const std::string& ns, const std::string& group);
  /// The group the request names.
  SDKResult<std::shared_ptr<ConfigFileGroup>> FetchConfigGroup(const GetConfigGroupRequest& request);

  /// The client context the object uses; Destroy() on it stops every task.
  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

/// Registers the built-in plugins, their settings kinds and the default loggers,
/// once per process. The constructors below call it; call it yourself before
/// building a configuration that names plugin settings.
CORVANE_EXPORT void RegisterBuiltinPlugins();

/// Builds and starts a client context from `config` (defaulted and verified in place).
CORVANE_EXPORT SDKResult<std::shared_ptr<SDKContext>> InitContextByConfig(std::shared_ptr<Configuration> config);

/// Builds and starts a client context from `config` (defaulted and verified in place) and a configuration API over it.
CORVANE_EXPORT SDKResult<std::unique_ptr<ConfigAPI>> NewConfigAPIByConfig(std::shared_ptr<Configuration> config);
/// Builds and starts a client context from `config` and a group API over it.
CORVANE_EXPORT SDKResult<std::unique_ptr<ConfigGroupAPI>> NewConfigGroupAPIByConfig(
    std::shared_ptr<Configuration> config);

/// The library's identity, as its tokens and client labels show it.
///@{
inline constexpr const char* kClientName = "corvane-cpp";
inline constexpr const char* kClientVersion = "v1.6.0";
///@}

}  // namespace corvane
