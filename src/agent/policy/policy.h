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
//   policy::Gate gate(log);                                 // owned by the agent; allows everything
//   gate.Set(settings.Policy);                              // at start-up and on a re-read
//   if (!gate.AllowsRelease(record, target)) return ...;    // before writing
//   if (!gate.AllowsDelete(path)) return;                   // before deleting
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/logger/logger.h"
#include "agent/model/agent_config.h"
#include "agent/model/file_config_model.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::policy {

// Why `policy` refuses writing `target` (where a release lands) and running
// `post_cmd` after it, or nothing when it allows both. Paths are compared once
// their existing part is resolved, links included, as the write will resolve it.
std::optional<std::string> CheckRelease(const model::LocalPolicy& policy, const std::string& target,
                                        const std::string& post_cmd);
// The same for deleting `target`.
std::optional<std::string> CheckDelete(const model::LocalPolicy& policy, const std::string& target);

// The policy writes and deletes are checked against, replaced whole on a
// re-read while writes may be checking against the one before. Thread-safe.
class Gate {
 public:
  // Refusals are logged to `log`, which outlives the gate.
  explicit Gate(logger::Logger& log) : log_(log) {}

  // Replaces the policy every later write and delete is checked against.
  void Set(model::LocalPolicy policy) EXCLUDES(mu_);

  // CheckRelease and CheckDelete against the policy set last; a refusal is
  // logged at error level with the file's name and counted.
  [[nodiscard]] bool AllowsRelease(const model::FileConfigModel& file, const std::string& target) EXCLUDES(mu_);
  [[nodiscard]] bool AllowsDelete(const std::string& target) EXCLUDES(mu_);

  // Releases and deletes refused since the gate was made (for metrics).
  [[nodiscard]] std::uint64_t RefusedCount() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const model::LocalPolicy> Get() const EXCLUDES(mu_);
  void Refused(const std::string& what, const std::string& why);

  logger::Logger& log_;

  mutable Mutex mu_;
  std::shared_ptr<const model::LocalPolicy> policy_ GUARDED_BY(mu_) = std::make_shared<const model::LocalPolicy>();
  std::atomic<std::uint64_t> refused_{0};
};

// One line for the log: what the policy allows.
std::string Describe(const model::LocalPolicy& policy);

}  // namespace corvane::agent::policy
