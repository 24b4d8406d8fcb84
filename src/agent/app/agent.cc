#include "agent/app/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "agent/command/background.h"
#include "agent/logger/logger.h"
#include "agent/service/sd_notify.h"

namespace corvane::agent::app {
namespace {

// Where the settings ask /metrics, /healthz and /status to be served; empty: nowhere.
std::string WantedMetricsAddress(const model::AgentConfig& settings) {
  if (settings.MetricsAddress == model::kMetricsOff) return "";
  return settings.MetricsAddress.empty() ? model::kDefaultMetricsAddress : settings.MetricsAddress;
}

SDKResult<std::unique_ptr<subscribe::ConfigSource>> StartClientSource(logger::Logger& log,
                                                                      const model::AgentConfig& settings,
                                                                      subscribe::HealthLog* health) {
  auto source = subscribe::ClientSource::Start(log, settings, health);
  if (!source.ok()) return Fail(source.error());
  return std::unique_ptr<subscribe::ConfigSource>(std::move(source).value());
}

template <typename Key>
std::string Texts(const std::vector<Key>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : ", ") + key.Text();
  return out;
}

// Elements of `now` missing from `before`, in the order of `now`.
template <typename Key>
std::vector<Key> Missing(const std::vector<Key>& now, const std::vector<Key>& before) {
  std::vector<Key> out;
  for (const auto& key : now) {
    if (std::find(before.begin(), before.end(), key) == before.end()) out.push_back(key);
  }
  return out;
}

const char* ModeName(Mode mode) { return mode == Mode::kFiles ? "file-list mode" : "group mode"; }

// A start that failed on the settings themselves (no disk, network or server
// trouble anywhere in its causes): trying the same settings again cannot help.
bool CannotEverStart(const SDKErrorPtr& error) {
  bool settings_refused = false;
  for (const SDKError* e = error.get(); e != nullptr; e = e->Cause().sdk_error().get()) {
    const ErrCode code = e->ErrorCode();
    if (code == ErrCodeAPIInvalidConfig || code == ErrCodeAPIInvalidArgument) {
      settings_refused = true;
    } else {
      return false;
    }
    if (!e->Cause().sdk_error() && e->Cause().present()) return false;  // an outside cause: the system's, not ours
  }
  return settings_refused;
}

}  // namespace

// What the settings ask each mode to follow. A listed file inside a listed
// group is left to the group: the group also deletes it when it leaves, and
// two mirrors of one file would write it and run its post command twice.
struct Agent::Mirrored {
  std::vector<model::FileKey> files;
  std::vector<model::GroupKey> groups;
  std::vector<model::FileKey> overlapping;

  explicit Mirrored(const model::AgentConfig& settings) {
    for (const auto& text : settings.ConfigGroups) {
      auto key = model::GroupKey::Parse(text);
      if (key && std::find(groups.begin(), groups.end(), *key) == groups.end()) groups.push_back(std::move(*key));
    }
    for (const auto& text : settings.ConfigFiles) {
      auto key = model::FileKey::Parse(text);
      if (!key || std::find(files.begin(), files.end(), *key) != files.end() ||
          std::find(overlapping.begin(), overlapping.end(), *key) != overlapping.end()) {
        continue;
      }
      const bool in_group = std::find(groups.begin(), groups.end(), key->Of()) != groups.end();
      (in_group ? overlapping : files).push_back(std::move(*key));
    }
  }

  void WarnOverlap(logger::Logger& log) const {
    if (overlapping.empty()) return;
    log.Warnf("listed files also inside a listed group are mirrored by their group only: {}", Texts(overlapping));
  }
};

Agent::Agent(logger::Logger& log, model::AgentConfig settings, AgentOptions options)
    : log_(log),
      options_([&] {
        if (!options.start_source) {
          options.start_source = [this](const model::AgentConfig& wanted, Mode) {
            return StartClientSource(log_, wanted, &health_log_);
          };
        }
        return std::move(options);
      }()),
      settings_(std::move(settings)),
      rules_(log_, settings_.DataDir),
      health_log_(log_),
      files_(state_, rules_, options_.retry),
      groups_(state_, rules_, options_.retry),
      notifier_([this]() -> std::shared_ptr<service::ServiceNotifier> {
        if (!options_.notify_service_manager) return nullptr;
        auto notifier = std::make_shared<service::ServiceNotifier>(service::ServiceNotifier::FromEnvironment());
        return notifier->active() ? notifier : nullptr;
      }()) {
  for (auto& backoff : start_backoff_) backoff = BackOff(options_.start_retry);
  command::ChildReaper::Shared().Track(commands_);
}

Agent::~Agent() { Stop(); }

void Agent::Start() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    rules_.Set(settings_);
    StartEndpointLocked();
    rules_.runs().Observe([&state = state_](const std::string& file, bool ok, double seconds) {
      state.RecordPostCommandAt(
          file, ok ? subscribe::PostCommandResult::kSuccess : subscribe::PostCommandResult::kFailure, seconds);
    });
    const Mirrored next(settings_);
    next.WarnOverlap(log_);
    FollowLocked(next, /*reload=*/false);
    ArmRepairLocked();
  }
  StartServiceNotifications();
}

void Agent::EnsureSourceLocked(Mode mode, const model::AgentConfig& settings) {
  auto& source = mode == Mode::kFiles ? file_source_ : group_source_;
  if (source) return;
  const int slot = mode == Mode::kFiles ? 0 : 1;
  auto started = options_.start_source(ClientSettingsLocked(settings), mode);
  if (!started.ok()) {
    if (mode == Mode::kFiles) {
      std::printf("fail to start corvane-config-agent. %s\n", started.error()->Error().c_str());
      std::fflush(stdout);
    }
    const std::string cause = started.error()->Error();
    if (!holding_ready_[slot]) {
      // READY waits for this mode: systemd must not count an agent healthy that mirrors nothing.
      holding_ready_[slot] = true;
      state_.BeginFirstWrite();
    }
    SetStartProblem(mode, cause);
    if (CannotEverStart(started.error())) {
      if (!fatal_) fatal_ = fmt::format("{} cannot start: {}", ModeName(mode), cause);
      log_.ErrorfWithErr(started.error(), "fail to start corvane-config-agent. {} cannot start:", ModeName(mode));
      return;
    }
    if (start_retry_armed_[slot]) return;
    const auto delay = start_backoff_[slot].Next();
    log_.ErrorfWithErr(started.error(),
                       "fail to start corvane-config-agent. {} not started; trying again in {} ms:", ModeName(mode),
                       delay.count());
    start_retry_armed_[slot] = start_tasks_.After(delay, [this, mode] { RetryStart(mode); });
    NotifyStatus();
    return;
  }
  source = std::move(started).value();
  if (!start_problem_[slot].empty()) {
    log_.Infof("{} started", ModeName(mode));
    SetStartProblem(mode, {});
    start_backoff_[slot].Reset();
    // The hold taken at the failure ends once this mode's first pass is queued (see FollowLocked).
  }
  if (mode == Mode::kFiles) {
    files_.Bind(source.get());
  } else {
    groups_.Bind(source.get());
  }
  PublishClientsLocked();
}

void Agent::RetryStart(Mode mode) {
  const int slot = mode == Mode::kFiles ? 0 : 1;
  {
    MutexLock lock(mu_);
    start_retry_armed_[slot] = false;
    if (stopped_ || start_problem_[slot].empty()) return;
    EnsureSourceLocked(mode, settings_);
    if (!start_problem_[slot].empty()) return;
    // What the settings ask of this mode is followed now; the other mode's followed files stay as they are.
    FollowLocked(Mirrored(settings_), /*reload=*/false);
  }
  NotifyStatus();
}

void Agent::FollowLocked(const Mirrored& next, bool reload) {
  // Each mode runs its context even with nothing to follow, ready for a reload that adds some.
  EnsureSourceLocked(Mode::kFiles, settings_);
  EnsureSourceLocked(Mode::kGroups, settings_);

  // Written whole the first time; listed again, only where the disk differs from the release.
  // A mode whose context is not running yet follows nothing: its files count as new when it starts.
  std::vector<model::FileKey> fresh_files, again_files;
  if (file_source_) {
    for (const auto& key : next.files) (ever_files_.insert(key).second ? fresh_files : again_files).push_back(key);
  }
  std::vector<model::GroupKey> fresh_groups, again_groups;
  if (group_source_) {
    for (const auto& key : next.groups) {
      (ever_groups_.insert(key).second ? fresh_groups : again_groups).push_back(key);
    }
  }
  if (reload) {
    const auto followed_files = files_.Followed();
    const auto followed_groups = groups_.Followed();
    for (const auto& key : Missing(again_files, followed_files)) {
      log_.Infof("file {} is listed again: brought to its current release", key.Text());
    }
    for (const auto& key : Missing(again_groups, followed_groups)) {
      log_.Infof("group {} is listed again: brought to its current file list", key.Text());
    }
    if (!Missing(fresh_files, followed_files).empty()) log_.Infof("subscribing the added files");
    if (!Missing(fresh_groups, followed_groups).empty()) log_.Infof("subscribing the added groups");
  }

  state_.BeginFirstWrite();  // READY waits for every file of this pass
  if (file_source_) {
    files_.Follow(fresh_files, subscribe::WritePolicy::kAlways);
    files_.Follow(again_files, subscribe::WritePolicy::kIfDifferent);
  }
  if (group_source_) {
    groups_.Follow(fresh_groups, subscribe::Pass::kStartUp);
    groups_.Follow(again_groups, subscribe::Pass::kChange);
  }
  // A mode that failed to start held READY back; started now, its first pass is queued above.
  for (Mode mode : {Mode::kFiles, Mode::kGroups}) {
    const int slot = mode == Mode::kFiles ? 0 : 1;
    if (holding_ready_[slot] && (mode == Mode::kFiles ? file_source_ : group_source_)) {
      holding_ready_[slot] = false;
      state_.EndFirstWrite();
    }
  }
  state_.EndFirstWrite();
}

void Agent::RestartSourcesLocked(const model::AgentConfig& settings) {
  // Each mode's new context starts before the old one goes, so a failure
  // leaves the running one in place.
  for (Mode mode : {Mode::kFiles, Mode::kGroups}) {
    auto& source = mode == Mode::kFiles ? file_source_ : group_source_;
    if (!source) continue;
    auto started = options_.start_source(ClientSettingsLocked(settings), mode);
    if (!started.ok()) {
      log_.ErrorfWithErr(started.error(), "cannot start the client with the new settings; the running one stays");
      continue;
    }
    std::unique_ptr<subscribe::ConfigSource> old = std::exchange(source, std::move(started).value());
    if (mode == Mode::kFiles) {
      files_.Bind(source.get());
      files_.Refollow();
    } else {
      groups_.Bind(source.get());
      groups_.Refollow();
    }
    PublishClientsLocked();
    old.reset();  // its mirrors are gone: nothing calls into it any more
  }
}

bool Agent::Apply(const model::AgentConfig& next_settings) {
  if (auto problem = next_settings.FirstProblem()) {
    log_.Errorf("settings not applied, the running ones stay: {}", *problem);
    return false;
  }
  MutexLock lock(mu_);
  if (stopped_) return false;
  const Mirrored next(next_settings);
  next.WarnOverlap(log_);

  rules_.Set(next_settings);
  const auto removed_files = Missing(files_.Followed(), next.files);
  const auto removed_groups = Missing(groups_.Followed(), next.groups);
  files_.Unfollow(removed_files);
  groups_.Unfollow(removed_groups);
  for (const auto& key : removed_files) {
    // A file that moved under a listed group is still kept in step, by the group.
    if (std::find(next.overlapping.begin(), next.overlapping.end(), key) != next.overlapping.end()) continue;
    log_.Infof("file {} is no longer listed: no longer kept in step, its local copy is left on disk", key.Text());
  }
  for (const auto& key : removed_groups) {
    log_.Infof("group {} is no longer listed: no longer kept in step, its local files are left on disk", key.Text());
  }

  // The endpoint follows a new address at once; it also probes the centre, so
  // new centre addresses reopen it where it is.
  const std::string served_before = metrics_address_;
  const std::string wanted_before = WantedMetricsAddress(settings_);
  const bool move_endpoint = options_.endpoint && (WantedMetricsAddress(next_settings) != wanted_before ||
                                                   next_settings.ConfigAddresses != settings_.ConfigAddresses);
  bool restart = !subscribe::SameClientSettings(settings_, next_settings);
  settings_ = next_settings;
  if (move_endpoint) {
    MoveEndpointLocked(wanted_before);
    // The client contexts report where their statistics are served.
    restart = restart || metrics_address_ != served_before;
  }
  if (restart) {
    log_.Infof("addresses, token, TLS or event report settings changed: restarting the client in place");
    RestartSourcesLocked(settings_);
  }
  FollowLocked(next, /*reload=*/true);
  ArmRepairLocked();
  return true;
}

void Agent::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Checks first: their files are not written anyway, and nothing waits on them.
  commands_->StopChecks(log_);
  Stopped("checks");
  start_tasks_.Close();  // a start retry takes the lock: closed before it is held
  // A drift check takes it as well.
  repair_tasks_.Close();
  MutexLock lock(mu_);
  if (endpoint_) {
    endpoint_->Stop();
    Stopped("endpoint");
  }
  service_tasks_.Close();
  if (heartbeat_) heartbeat_->Stop();
  Stopped("service notifications");
  groups_.Stop();
  Stopped("group mirrors");
  files_.Stop();
  Stopped("file mirrors");
  groups_.Bind(nullptr);
  group_source_.reset();
  Stopped("group client");
  files_.Bind(nullptr);
  file_source_.reset();
  Stopped("file client");
  rules_.runs().Observe(nullptr);
  commands_->EndPostCommands(log_, options_.post_command_grace);
  // Every shell of ours is killed or ended by now, but its end is told (and
  // logged) on the reaper's thread: the log must not go before that.
  if (!commands_->WaitUntilTold(options_.command_end_wait)) {
    log_.Warnf("stopping: {} command(s) not yet reaped after {} ms; their ends may still be logged",
               commands_->Untold(), options_.command_end_wait.count());
  }
  Stopped("post commands");
  if (command::ChildReaper::Shared().Tracking() == commands_) command::ChildReaper::Shared().Track(nullptr);
}

void Agent::StartEndpointLocked() {
  if (!options_.endpoint) return;
  const std::string wanted = WantedMetricsAddress(settings_);
  if (wanted.empty()) return;
  if (auto opened = OpenEndpointLocked(wanted); !opened.ok()) {
    // Mirroring matters more than being watched: the agent goes on without it,
    // and the health log says so once (the cause names the address).
    EndpointHealthLocked().OnChange({HealthState::kMetricsListenerDown, true, opened.error().message()});
  }
}

void Agent::MoveEndpointLocked(const std::string& wanted_before) {
  const std::string wanted = WantedMetricsAddress(settings_);
  if (wanted.empty()) {
    if (endpoint_) {
      endpoint_->Stop();
      endpoint_.reset();
      log_.Infof("metrics, health and status are no longer served (metrics.address is {})", model::kMetricsOff);
    }
    metrics_address_.clear();
    endpoint_health_.reset();  // turned off, not mended: no line
    return;
  }
  // Reopened on the address it holds (only the centre moved): the old
  // listener lets go of it first.
  if (endpoint_ && wanted == wanted_before) {
    endpoint_->Stop();
    endpoint_.reset();
    metrics_address_.clear();
  }
  auto opened = OpenEndpointLocked(wanted);
  if (opened.ok()) return;
  if (endpoint_) {
    // The running listener stays where it is rather than leave nothing served.
    log_.Warnf("metrics, health and status stay on {}: {}", metrics_address_, opened.error().message());
    return;
  }
  EndpointHealthLocked().OnChange({HealthState::kMetricsListenerDown, true, opened.error().message()});
}

Status Agent::OpenEndpointLocked(const std::string& address) {
  auto endpoint = std::make_unique<observe::Endpoint>(state_, *options_.endpoint);
  auto bound = endpoint->Start(address, settings_.ConfigAddresses);
  if (!bound.ok()) return Fail(bound.error());
  if (endpoint_) endpoint_->Stop();
  endpoint_ = std::move(endpoint);
  metrics_address_ = *bound;
  PublishClientsLocked();
  EndpointHealthLocked().OnChange({HealthState::kMetricsListenerDown, false, ""});
  log_.Infof("metrics, health and status served on http://{}/ (/metrics, /healthz, /status)", metrics_address_);
  return {};
}

subscribe::HealthLog::Source& Agent::EndpointHealthLocked() {
  if (!endpoint_health_) endpoint_health_ = health_log_.NewSource();
  return *endpoint_health_;
}

void Agent::ArmRepairLocked() {
  if (repair_armed_ || settings_.RepairInterval.empty()) return;
  const auto every = model::ParseCommandTimeout(settings_.RepairInterval);
  if (!every) return;
  log_.Infof("files changed on this host are written again from their snapshots every {}", settings_.RepairInterval);
  // Each round reads the interval again: a reload may change it or turn the checks off.
  repair_armed_ = repair_tasks_.Repeat(*every, [this]() -> std::optional<Executor::Duration> {
    MutexLock lock(mu_);
    const auto next =
        settings_.RepairInterval.empty() ? std::nullopt : model::ParseCommandTimeout(settings_.RepairInterval);
    if (stopped_ || !next) {
      repair_armed_ = false;
      return std::nullopt;
    }
    files_.Repair();
    groups_.Repair();
    return std::chrono::duration_cast<Executor::Duration>(*next);
  });
}

model::AgentConfig Agent::ClientSettingsLocked(const model::AgentConfig& settings) const {
  model::AgentConfig client = settings;
  client.MetricsAddress = metrics_address_.empty() ? model::kMetricsOff : metrics_address_;
  return client;
}

void Agent::PublishClientsLocked() {
  if (!endpoint_) return;
  std::vector<StatMetricsSource> clients;
  if (file_source_) clients.push_back({"files", file_source_->Context()});
  if (group_source_) clients.push_back({"groups", group_source_->Context()});
  endpoint_->SetClients(std::move(clients));
}

std::string Agent::metrics_address() const {
  MutexLock lock(mu_);
  return metrics_address_;
}

std::optional<std::string> Agent::FatalProblem() const {
  MutexLock lock(mu_);
  return fatal_;
}

void Agent::SetStartProblem(Mode mode, std::string problem) {
  const int slot = mode == Mode::kFiles ? 0 : 1;
  start_problem_[slot] = problem;
  MutexLock lock(status_mu_);
  status_problem_[slot] = std::move(problem);
}

std::string Agent::StatusText() const {
  std::string text = state_.StatusText();
  MutexLock lock(status_mu_);
  for (Mode mode : {Mode::kFiles, Mode::kGroups}) {
    const std::string& problem = status_problem_[mode == Mode::kFiles ? 0 : 1];
    if (!problem.empty()) text += fmt::format("; {} not started: {}", ModeName(mode), problem);
  }
  return text;
}

void Agent::NotifyStatus() {
  if (!notifier_) return;
  (void)service_tasks_.Post([this] { (void)notifier_->Notify("STATUS=" + StatusText()); });
}

model::AgentConfig Agent::settings() const {
  MutexLock lock(mu_);
  return settings_;
}

void Agent::Stopped(std::string_view part) const {
  if (options_.on_stopped) options_.on_stopped(part);
}

// READY=1 once every subscription's first pass is done, then STATUS (and
// WATCHDOG=1 when the manager watches us) from a thread of its own, so that
// no amount of mirroring work on the shared executor delays the heartbeat.
void Agent::StartServiceNotifications() {
  if (!notifier_) return;
  NotifyStatus();
  // Posted, not run where the last first-pass write ends: that may be under the agent's lock.
  state_.OnFirstPassDone([this] {
    (void)service_tasks_.Post([this] {
      if (auto st = notifier_->Notify("READY=1\nSTATUS=" + StatusText()); !st.ok()) {
        log_.Warnf("cannot notify the service manager: {}", st.error().message());
      }
    });
  });
  const auto watchdog = service::ServiceNotifier::WatchdogInterval();
  const Executor::Duration every =
      watchdog ? std::chrono::duration_cast<Executor::Duration>(*watchdog) / 2 : std::chrono::seconds(30);
  const bool send_watchdog = watchdog.has_value();
  auto beat = [this, send_watchdog] {
    (void)notifier_->Notify(std::string(send_watchdog ? "WATCHDOG=1\n" : "") + "STATUS=" + StatusText());
  };
  heartbeat_ = std::make_unique<service::Heartbeat>(every, beat);
  if (auto started = heartbeat_->Start(); !started.ok()) {
    log_.Warnf("the service heartbeat runs on the shared executor: {}", started.error().message());
    service_tasks_.Repeat(every, [beat, every]() -> std::optional<Executor::Duration> {
      beat();
      return every;
    });
  }
}

}  // namespace corvane::agent::app
