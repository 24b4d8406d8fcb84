// corvane-config-agent: mirrors configuration files from the configuration
// centre onto this host and keeps them in step until SIGINT or SIGTERM
// (or, with -once, mirrors them once and exits). SIGHUP re-reads the settings file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/app/agent.h"
#include "agent/app/data_dir_lock.h"
#include "agent/args/converter.h"
#include "agent/args/input.h"
#include "agent/args/trusted_files.h"
#include "agent/args/version.h"
#include "agent/command/command.h"
#include "agent/command/transport_warning.h"
#include "agent/logger/logger.h"
#include "agent/observe/status_command.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/staged_file.h"
#include "agent/policy/policy.h"
#include "agent/subscribe/dry_run.h"
#include "agent/subscribe/subscribe.h"
#include "common/executor.h"
#include "common/thread_start.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace {

using namespace corvane::agent;

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown signal";
  }
}

// The stop signals are blocked before any thread exists so that every thread
// inherits the mask and only the main thread's sigwait receives them.
sigset_t BlockWatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is torn down on purpose: background tasks end with the process.
  _exit(status);
}

// -once: the summary on standard error and in the log, then exit 0 or 1.
[[noreturn]] void MirrorOnceAndExit(logger::Logger& log, const model::AgentConfig& config) {
  const subscribe::OnceSummary summary = subscribe::MirrorOnce(log, config);
  if (summary.failures.empty()) {
    log.Infof("mirrored {} files once, all succeeded", summary.files_written);
    std::fprintf(stderr, "corvane-config-agent: mirrored %d files, all succeeded\n", summary.files_written);
    EndProcess(0);
  }
  std::string text;
  for (const auto& failure : summary.failures) text += "\n  " + failure;
  log.Errorf("mirrored {} files once, {} failed:{}", summary.files_written, summary.failures.size(), text);
  std::fprintf(stderr, "corvane-config-agent: mirrored %d files, %zu failed:%s\n", summary.files_written,
               summary.failures.size(), text.c_str());
  EndProcess(1);
}

// -dry-run: one line per change on standard output, then exit 0 (nothing
// would change), 1 (something would) or 2 (a release could not be fetched).
[[noreturn]] void DryRunAndExit(logger::Logger& log, const model::AgentConfig& config) {
  const subscribe::DryRunPlan plan = subscribe::PlanDryRun(log, config);
  for (const auto& line : plan.changes) std::printf("%s\n", line.c_str());
  for (const auto& line : plan.notes) std::printf("%s\n", line.c_str());
  for (const auto& line : plan.failures) std::fprintf(stderr, "corvane-config-agent: cannot tell: %s\n", line.c_str());
  log.Infof("dry run: {} changes, {} refused, {} not fetched", plan.changes.size(), plan.notes.size(),
            plan.failures.size());
  if (!plan.failures.empty()) EndProcess(2);
  EndProcess(plan.changes.empty() ? 0 : 1);
}

// SIGHUP: the settings file is read again and merged with the command line,
// which still wins. A file that cannot be read or parsed is refused whole: a
// typo must not read as "no files" and unlist everything.
void ReloadSettings(logger::Logger& log, app::Agent& agent, const model::AgentConfig& command_line) {
  const std::string& path = command_line.SettingsFile;
  log.Infof("re-reading the settings file {}", path);
  if (auto refused = args::UntrustedPath("settings file", path)) {
    log.Errorf("settings file {} not applied, the running settings stay: {}", path, *refused);
    return;
  }
  const args::SettingsFile file = args::LoadSettingsFile(path);
  if (file.echo) {
    std::fputs(file.echo->c_str(), stdout);
    std::fflush(stdout);
  }
  if (file.problem) {
    log.Errorf("settings file {} not applied, the running settings stay: {}", path, *file.problem);
    return;
  }
  (void)agent.Apply(args::SortAgentConfig(log, command_line, file.config));
}

// A SIGHUP re-reads the settings once the subscriptions have started; one
// that arrives before is kept and served right after they have.
class ReloadGate {
 public:
  ReloadGate(logger::Logger& log, model::AgentConfig command_line)
      : log_(log), command_line_(std::move(command_line)) {}

  void Request() EXCLUDES(mu_) {
    corvane::MutexLock lock(mu_);
    if (agent_ == nullptr) {
      pending_ = true;
      return;
    }
    ReloadSettings(log_, *agent_, command_line_);
  }
  void Install(app::Agent& agent) EXCLUDES(mu_) {
    corvane::MutexLock lock(mu_);
    if (stopped_) return;
    agent_ = &agent;
    if (std::exchange(pending_, false)) ReloadSettings(log_, *agent_, command_line_);
  }
  // Stops the agent if it has started; one still starting is left to the process's end.
  void StopAgent() EXCLUDES(mu_) {
    corvane::MutexLock lock(mu_);
    stopped_ = true;
    if (agent_ != nullptr) agent_->Stop();
  }

 private:
  logger::Logger& log_;
  const model::AgentConfig command_line_;
  corvane::Mutex mu_;
  app::Agent* agent_ GUARDED_BY(mu_) = nullptr;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// How long running post commands may go on once a stop signal came.
std::chrono::milliseconds PostCommandGrace() {
  // Tests shorten it; an operator has no reason to.
  if (const char* text = std::getenv("CORVANE_TEST_STOP_GRACE_MS"); text != nullptr && *text != '\0') {
    return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
  }
  return std::chrono::seconds(10);
}

// The endpoint's options; CORVANE_TEST_CENTRE_GRACE_MS, for tests only,
// shortens how long the centre may be away before /healthz answers 503 (and
// probes it as often).
observe::EndpointOptions EndpointSettings() {
  observe::EndpointOptions options{.build = {args::BuildVersion(), args::BuildRevision()}};
  if (const char* text = std::getenv("CORVANE_TEST_CENTRE_GRACE_MS"); text != nullptr && *text != '\0') {
    const std::chrono::milliseconds grace(std::strtol(text, nullptr, 10));
    if (grace.count() > 0) {
      options.centre_grace = grace;
      options.probe.period = std::min<std::chrono::milliseconds>(options.probe.period, grace);
      options.probe.connect_timeout = std::min<std::chrono::milliseconds>(options.probe.connect_timeout, grace);
    }
  }
  return options;
}

// A stop signal: checks are killed, the agent's parts stop in reverse order,
// post commands get their grace and are then killed; the process ends with 0.
// Whatever hangs, the process ends by the deadline.
[[noreturn]] void StopAndExit(logger::Logger& log, ReloadGate& reload) {
  const auto grace = PostCommandGrace();
  const auto deadline = grace + std::chrono::seconds(10);
  auto guard = corvane::TryStartThread([&log, deadline] {
    std::this_thread::sleep_for(deadline);
    log.Errorf("stopping took longer than {} ms; exiting without waiting further", deadline.count());
    EndProcess(0);
  });
  if (guard.ok()) guard->detach();
  // The agent ends its own commands; these end those of a one-shot run or of
  // an agent still starting (and kill a running agent's checks without waiting for it).
  command::StopChecks(log);
  reload.StopAgent();
  command::EndPostCommands(log, grace);
  EndProcess(0);
}

// Serves the watched signals until a stop signal ends the process.
[[noreturn]] void ServeSignals(logger::Logger& log, const sigset_t& watched, ReloadGate& reload) {
  while (true) {
    int sig = 0;
    if (sigwait(&watched, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      log.Infof("catch signal({}), stopping servers...", SignalDescription(sig));
      StopAndExit(log, reload);
    }
    if (sig == SIGHUP) {
      reload.Request();
      continue;
    }
    log.Infof("received unknown signal: {}", SignalDescription(sig));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "status") {
    return observe::RunStatusCommand(argv[0], std::vector<std::string>(argv + 2, argv + argc));
  }
  const sigset_t watched = BlockWatchedSignals();
  // A closed standard output must not kill the agent; writes then fail quietly.
  signal(SIGPIPE, SIG_IGN);

  model::AgentConfig cmd_config = args::GetAgentConfigByInputArgs(argc, argv);
  if (auto refused = args::UntrustedPath("settings file", cmd_config.SettingsFile)) {
    std::fprintf(stderr, "corvane-config-agent: %s\n", refused->c_str());
    EndProcess(1);
  }
  // The directories may come from the settings file (later reloads keep these);
  // nothing of the file is shown or used before the data directory is trusted.
  const args::SettingsFile settings_file = args::LoadSettingsFile(cmd_config.SettingsFile);
  args::ResolvePaths(cmd_config, settings_file.config);
  if (auto refused = args::UntrustedSettings(cmd_config)) {
    std::fprintf(stderr, "corvane-config-agent: %s\n", refused->c_str());
    EndProcess(1);
  }
  args::ShowSettingsFile(cmd_config.SettingsFile, settings_file);
  const model::AgentConfig& file_config = settings_file.config;
  const logger::Config log_config =
      logger::NewConfig(cmd_config.LogLevel, {[&](logger::Config& c) { c.LogFormat = cmd_config.LogFormat; }});
  // The process's one log, from here to its end (which never unwinds this frame): the merge,
  // the one-shot run, the dry run, the signal loop and the agent all write to it.
  logger::Logger log(log_config, cmd_config.LogDir + "/" + log_config.FileName);
  const persistence::DataDir data_dir(log, cmd_config.DataDir);

  const model::AgentConfig config = args::SortAgentConfig(log, cmd_config, file_config);
  if (!config.Validate(log)) EndProcess(1);
  // Reads the data directory, writes nothing: a running agent's lock does not stand in its way.
  if (config.DryRun) DryRunAndExit(log, config);
  // Held until the process ends: a second agent on this data directory exits instead.
  auto data_dir_lock = app::DataDirLock::Acquire(data_dir.path());
  if (!data_dir_lock.ok()) {
    log.Errorf("{}", data_dir_lock.error().message());
    EndProcess(1);
  }

  ReloadGate reload(log, cmd_config);
  if (config.Tls.Enabled()) {
    log.Infof("TLS to the centre: CA file {}, client certificate {}, server name {}",
              config.Tls.CaFile.empty() ? "(system)" : config.Tls.CaFile,
              config.Tls.CertFile.empty() ? "(none)" : config.Tls.CertFile,
              config.Tls.ServerName.empty() ? "(from the address)" : config.Tls.ServerName);
  }
  command::WarnAboutPlaintextAddresses(log, config.ConfigAddresses, config.DiscoverAddresses, config.Tls.Enabled());
  log.Infof("{}", policy::Describe(config.Policy));

  // The one-shot run and the agent each hold their policy and file options themselves.
  std::optional<app::Agent> agent;
  if (!config.Once) {
    persistence::RemoveLeftoverStagingFiles(data_dir);
    app::AgentOptions options;
    options.endpoint = EndpointSettings();
    options.post_command_grace = PostCommandGrace();
    agent.emplace(log, config, std::move(options));
  }
  // The start (or the one-shot run) goes on a thread that ends with it, while
  // this thread serves signals from here on: a stop signal ends the agent at
  // any time, also while the first pulls still wait for an unreachable centre.
  auto starting = corvane::TryStartThread([&log, &config, &agent, &reload] {
    if (!agent) MirrorOnceAndExit(log, config);
    agent->Start();
    if (auto fatal = agent->FatalProblem()) {
      // Retrying the same settings cannot help: say so and end, instead of running without mirroring anything.
      log.Errorf("corvane-config-agent cannot run: {}", *fatal);
      std::fprintf(stderr, "corvane-config-agent cannot run: %s\n", fatal->c_str());
      EndProcess(1);
    }
    reload.Install(*agent);
  });
  if (!starting.ok()) {
    // An agent that could not be stopped cleanly must not run at all.
    log.Errorf("cannot start the agent: {}", starting.error().message());
    EndProcess(1);
  }
  starting->detach();  // this frame never unwinds: the process ends in EndProcess
  ServeSignals(log, watched, reload);
}
