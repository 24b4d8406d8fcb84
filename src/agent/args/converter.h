// Merging the command-line settings with the settings file's.
#pragma once

#include <string>
#include <vector>

#include "agent/model/agent_config.h"
#include "corvane/config_file.h"

namespace corvane::agent::args {

// Field by field, the command line wins when it says anything; lists are taken
// whole from one source. Logs "cmdArgs", "fileArgs" and "finalArgs".
model::AgentConfig SortAgentConfig(const model::AgentConfig& cmd, const model::AgentConfig& file);

}  // namespace corvane::agent::args

namespace corvane::agent::args {

// One subscribed, agent-mode request per "namespace#group#file" element, in order.
std::vector<GetConfigFileRequest> ConvertArgsByFiles(const std::vector<std::string>& config_files);

// One subscribed, agent-mode request per "namespace#group" element, in order.
std::vector<GetConfigGroupRequest> ConvertArgsByGroup(const std::vector<std::string>& config_groups);

}  // namespace corvane::agent::args
