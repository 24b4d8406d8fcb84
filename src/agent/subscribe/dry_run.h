// -dry-run: what a start would change on this host, found without changing it.
//
//   const DryRunPlan plan = PlanDryRun(log, config);
//   for (const auto& line : plan.changes) puts(line.c_str());   // "write /etc/a.conf: ..."
//
// Every listed file and group is fetched once (nothing is watched) and
// compared with the local copies and the snapshots. Nothing is written,
// deleted or run, and the snapshots stay as they are.
#pragma once

#include <string>
#include <vector>

#include "agent/model/agent_config.h"

namespace corvane::agent::subscribe {

struct DryRunPlan {
  // One line each, in listing order: "write <path>: <key> <reason>",
  // "run <path>: post command <cmd>", "delete <path>: <key> <reason>".
  std::vector<std::string> changes;
  // What would be left alone on purpose: "refuse <path>: <key> <why>".
  std::vector<std::string> notes;
  // What could not be found out (a fetch failed): nothing can be promised for these.
  std::vector<std::string> failures;
};

DryRunPlan PlanDryRun(logger::Logger& log, const model::AgentConfig& config);

}  // namespace corvane::agent::subscribe
