// What the operator's settings say about the files the agent writes: the
// local policy (where releases may land, which post commands may run), the
// per-file options (mode, owner, check, time limit, backups) and whether post
// commands arrive over plaintext. The agent owns one, sets it from its
// settings at start and on every re-read, and hands it to every write and
// delete of a released file; a one-shot run makes its own.
//
//   persistence::LocalRules rules(log, data_dir);           // allows everything, no options
//   rules.Set(settings);                                    // at start-up and on a re-read
//   WriteRecord(rules, record);                             // a write the policy and options apply to
//   RemoveReleasedFile(rules, path);                        // a delete the policy applies to
//
// It carries the log those writes and deletes report to, and the runs of
// the post commands those writes start (destroying it waits for them). It
// must outlive every write that uses it (checks finish asynchronously).
#pragma once

#include "agent/command/background.h"
#include "agent/command/transport_warning.h"
#include "agent/logger/logger.h"
#include "agent/model/agent_config.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/staged_file.h"
#include "agent/policy/policy.h"

namespace corvane::agent::persistence {

class LocalRules {
 public:
  LocalRules(logger::Logger& log, const std::string& data_dir) : log_(log), data_(log, data_dir), policy_(log) {}
  LocalRules(const LocalRules&) = delete;
  LocalRules& operator=(const LocalRules&) = delete;

  // The policy, the file options and the centre's transport of `settings`.
  void Set(const model::AgentConfig& settings) {
    policy_.Set(settings.Policy);
    options_.Set(settings.FileOptions);
    transport_.Note(settings.ConfigAddresses, settings.Tls.Enabled());
  }

  [[nodiscard]] logger::Logger& log() const { return log_; }
  // Where this agent stages its writes and keeps its snapshots.
  [[nodiscard]] const DataDir& data() const { return data_; }
  [[nodiscard]] policy::Gate& policy() { return policy_; }
  [[nodiscard]] const FileOptions& options() const { return options_; }
  [[nodiscard]] FileOptions& options() { return options_; }
  [[nodiscard]] command::TransportWarning& transport() { return transport_; }
  [[nodiscard]] command::BackgroundCommands& runs() { return runs_; }

 private:
  logger::Logger& log_;
  DataDir data_;
  policy::Gate policy_;
  FileOptions options_;
  command::TransportWarning transport_;
  command::BackgroundCommands runs_;  // last: its runs may end while the rest is still in use
};

}  // namespace corvane::agent::persistence
