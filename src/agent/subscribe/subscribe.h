// The agent's two subscription modes. Each starts its background work and returns.
// A local write that fails (read-only target, full disk, a path under a file)
// is tried again on `retry`'s schedule — the product's is 1, 2, 4 ... seconds,
// at most 120 s apart — until it lands or a newer release takes its place.
#pragma once

#include <string>
#include <vector>

#include "agent/model/agent_config.h"
#include "corvane/base/backoff.h"

namespace corvane::agent::subscribe {

// Mirrors every file of ConfigFiles and keeps it in step with the centre.
void FileSubscribe(const model::AgentConfig& config, const BackOffOptions& retry = {});

// Mirrors every file of the groups of ConfigGroups and keeps them in step.
void GroupSubscribe(const model::AgentConfig& config, const BackOffOptions& retry = {});

struct OnceSummary {
  int files_written = 0;
  std::vector<std::string> failures;  // one line per file, group or post command that failed
};

// Mirrors every listed file and group once (nothing is watched), runs their
// post commands and waits for them.
OnceSummary MirrorOnce(const model::AgentConfig& config);

}  // namespace corvane::agent::subscribe
