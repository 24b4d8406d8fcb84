#include "agent/model/agent_config.h"

#include <fmt/format.h>

#include "agent/logger/logger.h"
#include "common/strings.h"

namespace corvane::agent::model {
namespace {

std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

bool HasPartsAllNonEmpty(const std::string& element, std::size_t expected_parts) {
  auto parts = SplitAll(element, '#');
  if (parts.size() != expected_parts) return false;
  for (const auto& part : parts) {
    if (part.empty()) return false;
  }
  return true;
}

}  // namespace

std::string AgentConfig::String() const {
  return fmt::format(
      "AgentConfig {{\n"
      "  DiscoverAddresses: {}\n"
      "  ConfigAddresses: {}\n"
      "  ConfigGroups: {}\n"
      "  ConfigFiles: {}\n"
      "  Token: {}\n"
      "  DisableEventReport: {}\n"
      "}}\n",
      ListText(DiscoverAddresses), ListText(ConfigAddresses), ListText(ConfigGroups), ListText(ConfigFiles),
      Token.empty() ? "" : "******", DisableEventReport ? "true" : "false");
}

std::optional<std::string> AgentConfig::FirstProblem() const {
  if (DiscoverAddresses.empty()) return "DiscoverAddresses do not exist";
  if (ConfigAddresses.empty()) return "ConfigAddresses do not exist";
  if (ConfigGroups.empty() && ConfigFiles.empty()) return "ConfigGroups and ConfigFiles do not exist ";
  for (const auto& group : ConfigGroups) {
    if (!HasPartsAllNonEmpty(group, 2)) return fmt::format("Group subscribe: {} invalid", group);
  }
  for (const auto& file : ConfigFiles) {
    if (!HasPartsAllNonEmpty(file, 3)) return fmt::format("File subscribe: {} invalid", file);
  }
  return std::nullopt;
}

bool AgentConfig::Validate() const {
  auto problem = FirstProblem();
  if (problem) logger::Errorf("{}", *problem);
  return !problem;
}

}  // namespace corvane::agent::model
