// The agent's two subscription modes. Each starts its background work and returns.
// Writes that fail are tried again on `retry`'s schedule.
#pragma once

#include <string>
#include <vector>

#include "agent/model/agent_config.h"
#include "agent/subscribe/write_retry.h"

namespace corvane::agent::subscribe {

// Mirrors every file of ConfigFiles and keeps it in step with the centre.
void FileSubscribe(const model::AgentConfig& config, const WriteRetryOptions& retry = {});

// Mirrors every file of the groups of ConfigGroups and keeps them in step.
void GroupSubscribe(const model::AgentConfig& config, const WriteRetryOptions& retry = {});

struct OnceSummary {
  int files_written = 0;
  std::vector<std::string> failures;  // one line per file, group or post command that failed
};

// Mirrors every listed file and group once (nothing is watched), runs their
// post commands and waits for them.
OnceSummary MirrorOnce(const model::AgentConfig& config);

}  // namespace corvane::agent::subscribe
