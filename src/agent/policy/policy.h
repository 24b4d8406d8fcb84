// The host's say over what a release may do: the local policy.
//
// Whoever can publish a release chooses where its file lands and which shell
// command runs afterwards, as root. The operator narrows that in the settings
// file:
//
//   policy:
//     allowedPaths: ["/etc/app", "/srv/app/conf"]   # directories releases may write and delete under
//     postCommands: ["systemctl reload app"]        # or "all" (the default) or "none"
//
// A release outside the policy is refused whole before anything changes: no
// staging file, no directory, no write, no command. The refusal is logged as an
// error naming the file and the rule, and counted.
//
//   policy::SetLocalPolicy(settings.Policy);                       // at start-up and on a re-read
//   if (!policy::AllowsRelease(record, target)) return ...;        // before writing
//   if (!policy::AllowsDelete(path)) return;                       // before deleting
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/model/agent_config.h"
#include "agent/model/file_config_model.h"

namespace corvane::agent::policy {

// Replaces the policy every later write and delete is checked against.
void SetLocalPolicy(model::LocalPolicy policy);

// Why `policy` refuses writing `target` (where a release lands) and running
// `post_cmd` after it, or nothing when it allows both. Paths are compared once
// their existing part is resolved, links included, as the write will resolve it.
std::optional<std::string> CheckRelease(const model::LocalPolicy& policy, const std::string& target,
                                        const std::string& post_cmd);
// The same for deleting `target`.
std::optional<std::string> CheckDelete(const model::LocalPolicy& policy, const std::string& target);

// CheckRelease and CheckDelete against the policy set last; a refusal is
// logged at error level with the file's name and counted.
[[nodiscard]] bool AllowsRelease(const model::FileConfigModel& file, const std::string& target);
[[nodiscard]] bool AllowsDelete(const std::string& target);

// Releases and deletes refused since the process started (for metrics).
std::uint64_t RefusedCount();

// One line for the log: what the policy allows.
std::string Describe(const model::LocalPolicy& policy);

}  // namespace corvane::agent::policy
