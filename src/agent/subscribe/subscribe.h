// -once: every listed file and group mirrored a single time, nothing followed.
#pragma once

#include <string>
#include <vector>

#include "agent/model/agent_config.h"

namespace corvane::agent::subscribe {

struct OnceSummary {
  int files_written = 0;
  std::vector<std::string> failures;  // one line per file, group or post command that failed
};

// Mirrors every listed file and group once (nothing is watched), runs their
// post commands and waits for them.
OnceSummary MirrorOnce(logger::Logger& log, const model::AgentConfig& config);

}  // namespace corvane::agent::subscribe
