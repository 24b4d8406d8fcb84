// The agent's two subscription modes. Each starts its background work and returns.
// Writes that fail are tried again on `retry`'s schedule.
#pragma once

#include "agent/model/agent_config.h"
#include "agent/subscribe/write_retry.h"

namespace corvane::agent::subscribe {

// Mirrors every file of ConfigFiles and keeps it in step with the centre.
void FileSubscribe(const model::AgentConfig& config, const WriteRetryOptions& retry = {});

// Mirrors every file of the groups of ConfigGroups and keeps them in step.
void GroupSubscribe(const model::AgentConfig& config, const WriteRetryOptions& retry = {});

}  // namespace corvane::agent::subscribe
