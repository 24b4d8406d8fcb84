#include "agent/args/converter.h"

#include "agent/logger/logger.h"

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
  logger::Infof("finalArgs: {}", merged.String());
  return merged;
}

}  // namespace corvane::agent::args
