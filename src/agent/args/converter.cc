#include "agent/args/converter.h"

#include "agent/logger/logger.h"
#include "common/strings.h"

namespace corvane::agent::args {
namespace {

const std::vector<std::string>& FirstNonEmpty(const std::vector<std::string>& cmd,
                                              const std::vector<std::string>& file) {
  return cmd.empty() ? file : cmd;
}

}  // namespace

model::AgentConfig SortAgentConfig(const model::AgentConfig& cmd, const model::AgentConfig& file) {
  logger::Infof("cmdArgs: {}", cmd.String());
  logger::Infof("fileArgs: {}", file.String());
  model::AgentConfig merged;
  merged.DiscoverAddresses = FirstNonEmpty(cmd.DiscoverAddresses, file.DiscoverAddresses);
  merged.ConfigAddresses = FirstNonEmpty(cmd.ConfigAddresses, file.ConfigAddresses);
  merged.ConfigGroups = FirstNonEmpty(cmd.ConfigGroups, file.ConfigGroups);
  merged.ConfigFiles = FirstNonEmpty(cmd.ConfigFiles, file.ConfigFiles);
  merged.Token = cmd.Token.empty() ? file.Token : cmd.Token;
  merged.DisableEventReport = cmd.DisableEventReport || file.DisableEventReport;
  // TLS settings belong together: the command line's set replaces the file's whole.
  merged.Tls = cmd.Tls.Enabled() ? cmd.Tls : file.Tls;
  merged.FileOptions = file.FileOptions;
  merged.MetricsAddress = cmd.MetricsAddress.empty() ? file.MetricsAddress : cmd.MetricsAddress;
  merged.Once = cmd.Once;
  merged.SettingsFile = cmd.SettingsFile;
  merged.DataDir = cmd.DataDir;
  merged.LogDir = cmd.LogDir;
  logger::Infof("finalArgs: {}", merged.String());
  return merged;
}

}  // namespace corvane::agent::args

namespace corvane::agent::args {

// Both rely on Validate: every element has its parts, all non-empty.
std::vector<GetConfigFileRequest> ConvertArgsByFiles(const std::vector<std::string>& config_files) {
  std::vector<GetConfigFileRequest> requests;
  for (const auto& element : config_files) {
    const auto parts = SplitAll(element, '#');
    requests.push_back(GetConfigFileRequest{.Namespace = parts.at(0),
                                            .FileGroup = parts.at(1),
                                            .FileName = parts.at(2),
                                            .Subscribe = true,
                                            .Mode = AgentMode});
  }
  return requests;
}

std::vector<GetConfigGroupRequest> ConvertArgsByGroup(const std::vector<std::string>& config_groups) {
  std::vector<GetConfigGroupRequest> requests;
  for (const auto& element : config_groups) {
    const auto parts = SplitAll(element, '#');
    requests.push_back(GetConfigGroupRequest{
        .Namespace = parts.at(0), .FileGroup = parts.at(1), .Subscribe = true, .Mode = AgentMode});
  }
  return requests;
}

}  // namespace corvane::agent::args
