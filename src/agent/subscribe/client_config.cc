#include "agent/subscribe/client_config.h"

#include <yaml-cpp/yaml.h>

#include "agent/logger/logger.h"
#include "agent/model/host_port.h"
#include "corvane/api.h"

namespace corvane::agent::subscribe {
namespace {

constexpr const char* kEventReporterPlugin = "pushgateway";
constexpr const char* kCryptoFilterPlugin = "crypto";
constexpr const char* kConfigConnectorPlugin = "corvane";
constexpr const char* kServerConnectorPlugin = "grpc";
constexpr const char* kStatReporterPlugin = "prometheus";

// The agent serves its contexts' statistics on its own metrics address: a
// context opens no listener of its own and names the agent's port in its
// client report. Without an address (metrics off, or a one-off run) nothing
// is served at all.
void ServeStatsOnAgentAddress(ConfigurationImpl& client, const std::string& metrics_address) {
  YAML::Node prometheus;
  const auto address = model::HostPort::Parse(metrics_address);
  if (metrics_address.empty() || metrics_address == model::kMetricsOff || !address || !address->Port) {
    prometheus["metricPort"] = "-1";
  } else {
    prometheus["servedPort"] = std::to_string(*address->Port);
  }
  client.GetGlobal().GetStatReporter().GetPlugin().SetPluginConfigMap(kStatReporterPlugin, prometheus);
}

}  // namespace

std::shared_ptr<ConfigurationImpl> BuildClientConfiguration(logger::Logger& log, const model::AgentConfig& config) {
  RegisterBuiltinPlugins();  // plugin settings kinds must be known before the tree is filled
  auto client = std::make_shared<ConfigurationImpl>();
  client->Init();
  client->GetConfigFile().GetConfigConnectorConfig().SetAddresses(config.ConfigAddresses);
  client->GetGlobal().GetServerConnector().SetAddresses(config.DiscoverAddresses);
  client->GetConfigFile().GetConfigConnectorConfig().SetToken(config.Token);
  // One token for the centre: a centre that checks tokens refuses discovery (and with it event
  // and client reports) without it.
  client->GetGlobal().GetServerConnector().SetToken(config.Token);
  client->GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
  if (config.Tls.Enabled()) {
    // Both connectors dial through the same pool: every channel to the centre gets the same TLS.
    YAML::Node tls;
    tls["tlsCaFile"] = config.Tls.CaFile;
    tls["tlsCertFile"] = config.Tls.CertFile;
    tls["tlsKeyFile"] = config.Tls.KeyFile;
    tls["tlsServerName"] = config.Tls.ServerName;
    client->GetConfigFile().GetConfigConnectorConfig().GetPlugin().SetPluginConfigMap(kConfigConnectorPlugin,
                                                                                      YAML::Clone(tls));
    client->GetGlobal().GetServerConnector().GetPlugin().SetPluginConfigMap(kServerConnectorPlugin, YAML::Clone(tls));
  }
  // Without a filter chain an encrypted release would reach the disk as its ciphertext.
  client->GetConfigFile().GetConfigFilterConfig().SetChain({kCryptoFilterPlugin});
  if (!config.DisableEventReport) {
    auto& reporter = client->GetGlobal().GetEventReporter();
    reporter.SetEnable(true);
    reporter.SetChain({kEventReporterPlugin});
    auto settings = NewPluginConfig(TypeEventReporter, kEventReporterPlugin);
    auto st = settings ? reporter.SetPluginConfig(kEventReporterPlugin, std::move(settings))
                       : Status(Fail("config not registered for plugin(type eventReporter, name pushgateway)"));
    if (!st.ok()) log.Warnf("fail to init event reporter config: {}", st.error().message());
  }
  ServeStatsOnAgentAddress(*client, config.MetricsAddress);
  client->SetDefault();
  return client;
}

model::FileConfigModel RecordOf(const std::string& ns, const std::string& group, const std::string& file_name,
                                const ConfigFile& file) {
  return model::FileConfigModel{.Namespace = ns,
                                .Group = group,
                                .FileName = file_name,
                                .Persistent = file.GetPersistent(),
                                .Content = file.GetContent(),
                                .FileMd5 = "",
                                // An encrypted release carries its data key tag; its new file is made 0600.
                                .Encrypted = file.GetLabels().count("internal-datakey") > 0,
                                .Version = file.GetVersion()};
}

void LogPersistence(logger::Logger& log, const char* what, const model::FileConfigModel& file) {
  log.Infof("{} ns: {}, group: {}, fileName: {}, path: {}, encoding: {}, postCmd: {}", what, file.Namespace, file.Group,
            file.FileName, file.Persistent.Path, file.Persistent.Encoding, file.Persistent.PostCmd);
}

void LogFetchFailure(logger::Logger& log, const model::FileConfigModel& file, const std::string& failure) {
  log.Errorf("config file {}#{}#{} could not be fetched: {}", file.Namespace, file.Group, file.FileName, failure);
}

}  // namespace corvane::agent::subscribe
