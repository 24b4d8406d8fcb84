// Merging the command-line settings with the settings file's.
#pragma once

#include "agent/model/agent_config.h"

namespace corvane::agent::args {

// Field by field, the command line wins when it says anything; lists are taken
// whole from one source. Logs "cmdArgs", "fileArgs" and "finalArgs".
model::AgentConfig SortAgentConfig(const model::AgentConfig& cmd, const model::AgentConfig& file);

}  // namespace corvane::agent::args
