// Where the mirrors get releases from.
//
// The agent's source is the configuration centre through one client context
// per subscription mode: the mode's group API and its file API are views on
// that one context, so a hundred groups cost one set of connections, loops
// and reporters instead of a hundred. Tests hand the mirrors a fake source.
//
//   auto source = ClientSource::Start(log, config);       // one started client context
//   if (!source.ok()) ...;
//   FileMirrors files(**source, state, {});
//   ...
//   source->reset();                                       // destroys the context: no callback runs after
#pragma once

#include <functional>
#include <memory>

#include "agent/model/agent_config.h"
#include "agent/subscribe/health_log.h"
#include "corvane/api.h"
#include "corvane/config_file.h"

namespace corvane::agent::subscribe {

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // With `Subscribe` true the object is kept and watched and delivers change
  // events to its listeners; with false it is a fresh pull of the current release.
  virtual SDKResult<std::shared_ptr<ConfigFile>> FetchConfigFile(const GetConfigFileRequest& request) = 0;
  // The same without holding the calling thread while the centre answers;
  // `done` gets the result once, on any thread (or on this one). The default
  // fetches here and then calls `done`.
  using FileDone = std::function<void(SDKResult<std::shared_ptr<ConfigFile>>)>;
  virtual void FetchConfigFileAsync(const GetConfigFileRequest& request, FileDone done) {
    done(FetchConfigFile(request));
  }
  // A fetched group is watched; its listeners hear every change of its list.
  virtual SDKResult<std::shared_ptr<ConfigFileGroup>> FetchConfigGroup(const GetConfigGroupRequest& request) = 0;
  // The client context behind the source, whose statistics the agent serves; none for a fake.
  virtual std::shared_ptr<SDKContext> Context() const { return nullptr; }
};

// One started client context built from the agent's settings.
class ClientSource final : public ConfigSource {
 public:
  // With `health`, the context's failure states are logged there while it runs.
  static SDKResult<std::unique_ptr<ClientSource>> Start(logger::Logger& log, const model::AgentConfig& config,
                                                        HealthLog* health = nullptr);
  // Destroys the context: its tasks stop and no listener is called after.
  ~ClientSource() override;
  ClientSource(const ClientSource&) = delete;
  ClientSource& operator=(const ClientSource&) = delete;

  SDKResult<std::shared_ptr<ConfigFile>> FetchConfigFile(const GetConfigFileRequest& request) override;
  void FetchConfigFileAsync(const GetConfigFileRequest& request, FileDone done) override;
  SDKResult<std::shared_ptr<ConfigFileGroup>> FetchConfigGroup(const GetConfigGroupRequest& request) override;
  std::shared_ptr<SDKContext> Context() const override { return context_; }

 private:
  explicit ClientSource(std::shared_ptr<SDKContext> context);

  std::shared_ptr<SDKContext> context_;
  std::unique_ptr<HealthLog::Source> health_;  // outlives the context's Destroy, which ends its reports
  ConfigAPI files_;
  ConfigGroupAPI groups_;
};

// Whether two settings need different client contexts: the addresses, the
// token, TLS and event reporting are fixed when a context starts.
bool SameClientSettings(const model::AgentConfig& a, const model::AgentConfig& b);

}  // namespace corvane::agent::subscribe
