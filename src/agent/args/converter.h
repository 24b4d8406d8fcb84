// Merging the command-line settings with the settings file's.
#pragma once

#include <string>
#include <vector>

#include "agent/model/agent_config.h"
#include "corvane/config_file.h"

namespace corvane::agent::args {

// The environment variable that may carry the token.
inline constexpr const char* kTokenVariable = "CORVANE_TOKEN";

// Setting by setting, as the settings table says: mostly the command line wins
// when it says anything; lists are taken whole from one source. Logs
// "cmdArgs", "fileArgs" and "finalArgs".
model::AgentConfig SortAgentConfig(logger::Logger& log, const model::AgentConfig& cmd, const model::AgentConfig& file);

// Fills the directories the command line left empty from the settings file,
// else with their defaults; needed before the merge, which already logs.
void ResolvePaths(model::AgentConfig& cmd, const model::AgentConfig& file);

// Sets merged.Token from the first source that gives one: -config-token,
// -config-token-file, the environment (`environment`, the value of
// CORVANE_TOKEN or null), the settings file's token, its tokenFile. A token
// file that cannot be read leaves TokenFileError set, which validation refuses.
void ChooseToken(logger::Logger& log, const model::AgentConfig& cmd, const model::AgentConfig& file,
                 const char* environment, model::AgentConfig& merged);

}  // namespace corvane::agent::args

namespace corvane::agent::args {

// One subscribed, agent-mode request per "namespace#group#file" element, in order.
std::vector<GetConfigFileRequest> ConvertArgsByFiles(const std::vector<std::string>& config_files);

// One subscribed, agent-mode request per "namespace#group" element, in order.
std::vector<GetConfigGroupRequest> ConvertArgsByGroup(const std::vector<std::string>& config_groups);

}  // namespace corvane::agent::args
