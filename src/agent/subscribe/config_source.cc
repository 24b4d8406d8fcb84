/*
 * Wraps one client context built by BuildClientConfiguration from the agent's settings. The file
 * API and the group API are both made on that same context, so every fetch shares its connections.
 * Start optionally hooks the context's health changes to a HealthLog source. The destructor
 * destroys the context. SameClientSettings compares the settings that are fixed when a context
 * starts.
 */
#include "agent/subscribe/config_source.h"

#include "agent/subscribe/client_config.h"

namespace corvane::agent::subscribe {

SDKResult<std::unique_ptr<ClientSource>> ClientSource::Start(logger::Logger& log, const model::AgentConfig& config,
                                                             HealthLog* health) {
  auto context = InitContextByConfig(BuildClientConfiguration(log, config));
  if (!context.ok()) return Fail(context.error());
  // The constructor is private, so std::make_unique cannot reach it; `new` is called from inside
  // the class instead.
  std::unique_ptr<ClientSource> source(new ClientSource(std::move(context).value()));
  if (health != nullptr) {
    // health_ is set before the observer is installed, so the raw pointer the observer captures
    // already names a live reporter.
    source->health_ = health->NewSource();
    SetHealthObserver(*source->context_,
                      [reporter = source->health_.get()](const HealthChange& change) { reporter->OnChange(change); });
  }
  return source;
}

ClientSource::ClientSource(std::shared_ptr<SDKContext> context)
    : context_(std::move(context)), files_(context_), groups_(context_) {}

// health_ is destroyed only after this body returns, so the observer's reporter stays valid while
// Destroy runs.
ClientSource::~ClientSource() { context_->Destroy(); }

SDKResult<std::shared_ptr<ConfigFile>> ClientSource::FetchConfigFile(const GetConfigFileRequest& request) {
  return files_.FetchConfigFile(request);
}

void ClientSource::FetchConfigFileAsync(const GetConfigFileRequest& request, FileDone done) {
  files_.FetchConfigFileAsync(request, std::move(done));
}

SDKResult<std::shared_ptr<ConfigFileGroup>> ClientSource::FetchConfigGroup(const GetConfigGroupRequest& request) {
  return groups_.FetchConfigGroup(request);
}

bool SameClientSettings(const model::AgentConfig& a, const model::AgentConfig& b) {
  return a.DiscoverAddresses == b.DiscoverAddresses && a.ConfigAddresses == b.ConfigAddresses && a.Token == b.Token &&
         a.Tls == b.Tls && a.DisableEventReport == b.DisableEventReport;
}

}  // namespace corvane::agent::subscribe
