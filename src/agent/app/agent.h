// The agent: one object that owns every part of a running corvane-config-agent.
//
// Parts are built in this order and stopped in the reverse one:
//   log -> settings -> local rules (policy, file options, transport warning)
//   -> mirror state -> client contexts (one per mode) -> file and group
//   mirrors -> service notifications.
// The log is the entry routine's, made before the settings are merged (the
// merge itself logs) and handed in; every part logs there, and it outlives
// the agent. Post commands run on the command runner that file output starts
// them on.
//
//   Agent agent(log, merged_settings);
//   agent.Start();                 // first pass written, changes followed
//   agent.Apply(reread_settings);  // on SIGHUP
//   agent.Stop();                  // or the destructor
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/command/command.h"
#include "agent/logger/logger.h"
#include "agent/model/agent_config.h"
#include "agent/model/keys.h"
#include "agent/observe/endpoint.h"
#include "agent/persistence/local_rules.h"
#include "agent/service/heartbeat.h"
#include "agent/service/sd_notify.h"
#include "agent/subscribe/config_source.h"
#include "agent/subscribe/file_mirrors.h"
#include "agent/subscribe/group_mirrors.h"
#include "agent/subscribe/health_log.h"
#include "agent/subscribe/mirror_state.h"
#include "common/executor.h"
#include "corvane/base/backoff.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::app {

// The two subscription modes, each with a client context of its own.
enum class Mode { kFiles, kGroups };

struct AgentOptions {
  // Schedule of a failed write's (or group pass's) next attempt.
  BackOffOptions retry = {};
  // Starts one mode's client context; empty: the centre through the client library.
  std::function<SDKResult<std::unique_ptr<subscribe::ConfigSource>>(const model::AgentConfig&, Mode)> start_source;
  // Tell a service manager (NOTIFY_SOCKET) when the first pass is done, and keep it informed.
  bool notify_service_manager = true;
  // Serve /metrics, /healthz and /status on the settings' metrics address; empty: not at all.
  std::optional<observe::EndpointOptions> endpoint;
  // Called with the name of each part as it stops (tests check the order).
  std::function<void(std::string_view)> on_stopped;
  // Schedule of the next attempt to start a mode whose client context failed.
  BackOffOptions start_retry = {.initial = std::chrono::seconds(1), .multiplier = 2.0, .max = std::chrono::seconds(30)};
  // How long stopping waits for running post commands before killing their process groups.
  std::chrono::milliseconds post_command_grace = std::chrono::seconds(10);
  // How long stopping then waits for the reaper to tell the ends of this agent's killed commands.
  std::chrono::milliseconds command_end_wait = std::chrono::seconds(5);
};

class Agent {
 public:
  // `settings` must have passed validation; `log` outlives the agent.
  Agent(logger::Logger& log, model::AgentConfig settings, AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts both modes' client contexts and writes the first pass.
  void Start() EXCLUDES(mu_);

  // Takes re-read settings: added files and groups are followed, removed ones
  // are let go (their local copies stay), and changed addresses, token, TLS or
  // event reporting restart the client contexts in place, rewriting only files
  // that differ from what is on disk. Settings that fail validation are
  // refused whole; false then, and nothing changed.
  bool Apply(const model::AgentConfig& next) EXCLUDES(mu_);

  // Stops every part in reverse order of construction; idempotent.
  void Stop() EXCLUDES(mu_);

  // Set when a mode failed to start for a cause that no later attempt can
  // mend (the client refuses the settings themselves): the agent should end.
  [[nodiscard]] std::optional<std::string> FatalProblem() const EXCLUDES(mu_);
  // The mirror state's STATUS text with the modes that have not started yet.
  [[nodiscard]] std::string StatusText() const EXCLUDES(mu_);

  [[nodiscard]] model::AgentConfig settings() const EXCLUDES(mu_);
  [[nodiscard]] subscribe::MirrorState& state() { return state_; }
  // The policy and file options every write uses, set from the settings at Start and by Apply.
  [[nodiscard]] persistence::LocalRules& rules() { return rules_; }
  // Where /metrics, /healthz and /status are served ("host:port"); empty when nowhere.
  [[nodiscard]] std::string metrics_address() const EXCLUDES(mu_);
  // Where the client library's failure states reach the agent log. The client
  // contexts report here by themselves; another reporter (the event reporter's
  // failing/recovered callback) takes a source of its own:
  //   auto source = agent.health_log().NewSource();   // kept while it reports
  //   source->OnChange({HealthState::kGatewayFailing, /*Failing=*/true, cause});
  [[nodiscard]] subscribe::HealthLog& health_log() { return health_log_; }

 private:
  struct Mirrored;  // what the settings ask each mode to follow

  // Starts the mode's context unless it runs. A failure is logged, named in
  // STATUS, holds READY back and is tried again with back-off.
  void EnsureSourceLocked(Mode mode, const model::AgentConfig& settings) REQUIRES(mu_);
  void RetryStart(Mode mode) EXCLUDES(mu_);
  void SetStartProblem(Mode mode, std::string problem) REQUIRES(mu_) EXCLUDES(status_mu_);
  void NotifyStatus();
  void RestartSourcesLocked(const model::AgentConfig& settings) REQUIRES(mu_);
  void FollowLocked(const Mirrored& next, bool reload) REQUIRES(mu_);
  void StartServiceNotifications();
  void StartEndpointLocked() REQUIRES(mu_);
  // Serves where the new settings ask (or nowhere); a new address that cannot
  // be taken leaves the running listener where it is.
  void MoveEndpointLocked(const std::string& wanted_before) REQUIRES(mu_);
  // Listens on `address`, replacing the running listener once the new one is up.
  Status OpenEndpointLocked(const std::string& address) REQUIRES(mu_);
  subscribe::HealthLog::Source& EndpointHealthLocked() REQUIRES(mu_);
  // Starts the drift checks when repairInterval asks for them and they do not run yet.
  void ArmRepairLocked() REQUIRES(mu_);
  // The settings a mode's client context starts with: its statistics go to our endpoint.
  model::AgentConfig ClientSettingsLocked(const model::AgentConfig& settings) const REQUIRES(mu_);
  void PublishClientsLocked() REQUIRES(mu_);
  void Stopped(std::string_view part) const;

  logger::Logger& log_;  // first in, last out: every part below logs there
  const AgentOptions options_;
  // The checks and post commands this agent runs: killed or given their grace when it stops.
  const std::shared_ptr<command::RunningCommands> commands_ = std::make_shared<command::RunningCommands>();
  mutable Mutex mu_;
  model::AgentConfig settings_ GUARDED_BY(mu_);
  persistence::LocalRules rules_;  // outlives the mirrors' writes
  subscribe::MirrorState state_;
  subscribe::HealthLog health_log_;  // outlives the client contexts that report to it
  std::unique_ptr<subscribe::ConfigSource> file_source_ GUARDED_BY(mu_);
  std::unique_ptr<subscribe::ConfigSource> group_source_ GUARDED_BY(mu_);
  subscribe::FileMirrors files_ GUARDED_BY(mu_);
  subscribe::GroupMirrors groups_ GUARDED_BY(mu_);
  // Listed at some point since start: listed again, they are written only where they differ.
  std::set<model::FileKey> ever_files_ GUARDED_BY(mu_);
  std::set<model::GroupKey> ever_groups_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  // Per mode (kFiles, kGroups): why its context is not running, and its retry schedule.
  std::string start_problem_[2] GUARDED_BY(mu_);
  bool start_retry_armed_[2] GUARDED_BY(mu_) = {false, false};
  bool holding_ready_[2] GUARDED_BY(mu_) = {false, false};  // a first-pass hold taken while it failed
  BackOff start_backoff_[2] GUARDED_BY(mu_);
  std::optional<std::string> fatal_ GUARDED_BY(mu_);
  TaskGroup start_tasks_;
  // A copy of start_problem_ for STATUS, which must not wait for the agent's lock (held while fetching).
  mutable Mutex status_mu_;
  std::string status_problem_[2] GUARDED_BY(status_mu_);
  // Set when a service manager listens (NOTIFY_SOCKET) and the options ask for it; fixed from construction.
  const std::shared_ptr<service::ServiceNotifier> notifier_;
  TaskGroup service_tasks_;
  std::unique_ptr<service::Heartbeat> heartbeat_;  // set once by StartServiceNotifications
  std::unique_ptr<observe::Endpoint> endpoint_ GUARDED_BY(mu_);
  TaskGroup repair_tasks_;  // the drift checks' timer; nothing ticks while repairInterval is unset
  bool repair_armed_ GUARDED_BY(mu_) = false;
  std::string metrics_address_ GUARDED_BY(mu_);
  // Reports the metrics listener down while it cannot listen; after health_log_, so it goes first.
  std::unique_ptr<subscribe::HealthLog::Source> endpoint_health_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::app
