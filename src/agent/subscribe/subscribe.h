// The agent's two subscription modes. Each starts its background work and returns.
#pragma once

#include "agent/model/agent_config.h"

namespace corvane::agent::subscribe {

// Mirrors every file of ConfigFiles and keeps it in step with the centre.
void FileSubscribe(const model::AgentConfig& config);

// Mirrors every file of the groups of ConfigGroups and keeps them in step.
void GroupSubscribe(const model::AgentConfig& config);

}  // namespace corvane::agent::subscribe
