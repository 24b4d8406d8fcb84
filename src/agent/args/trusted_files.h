// The files the agent takes orders from must be as well guarded as the agent.
//
// The agent runs as root: whoever can change its settings file chooses the
// commands it runs (checkCmd) and where it writes; whoever can change its data
// directory changes the snapshots that decide what it deletes. Both must
// belong to root or to the agent's own user and be writable by nobody else.
//
//   if (auto refused = args::UntrustedSettings(cmd)) { print *refused; exit 1; }
#pragma once

#include <optional>
#include <string>

#include "agent/model/agent_config.h"

namespace corvane::agent::args {

// Why `path` (described as `what`, e.g. "settings file") is not to be trusted,
// or nothing. A path that does not exist is fine: there is nothing to trust.
std::optional<std::string> UntrustedPath(const std::string& what, const std::string& path);

// UntrustedPath for the settings file and the data directory the command line names.
std::optional<std::string> UntrustedSettings(const model::AgentConfig& command_line);

}  // namespace corvane::agent::args
