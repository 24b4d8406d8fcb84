// corvane-config-agent: mirrors configuration files from the configuration
// centre onto this host and keeps them in step until SIGINT or SIGTERM
// (or, with -once, mirrors them once and exits). SIGHUP re-reads the settings file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "agent/app/reload.h"
#include "agent/args/converter.h"
#include "agent/args/input.h"
#include "agent/command/transport_warning.h"
#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/staged_file.h"
#include "agent/service/sd_notify.h"
#include "agent/subscribe/mirror_state.h"
#include "agent/subscribe/subscribe.h"
#include "common/executor.h"
#include "common/thread_start.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace {

using namespace corvane::agent;
using corvane::Executor;
using corvane::TaskGroup;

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
// inherits the mask and only the signal thread's sigwait receives them.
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
[[noreturn]] void MirrorOnceAndExit(const model::AgentConfig& config) {
  const subscribe::OnceSummary summary = subscribe::MirrorOnce(config);
  if (summary.failures.empty()) {
    logger::Infof("mirrored {} files once, all succeeded", summary.files_written);
    std::fprintf(stderr, "corvane-config-agent: mirrored %d files, all succeeded\n", summary.files_written);
    EndProcess(0);
  }
  std::string text;
  for (const auto& failure : summary.failures) text += "\n  " + failure;
  logger::Errorf("mirrored {} files once, {} failed:{}", summary.files_written, summary.failures.size(), text);
  std::fprintf(stderr, "corvane-config-agent: mirrored %d files, %zu failed:%s\n", summary.files_written,
               summary.failures.size(), text.c_str());
  EndProcess(1);
}

// READY=1 once every subscription's first pass is done, then STATUS (and
// WATCHDOG=1 when the manager watches us) from the shared executor, so a
// stuck executor shows as a missed heartbeat.
void StartServiceNotifications(TaskGroup& tasks) {
  auto notifier = std::make_shared<service::ServiceNotifier>(service::ServiceNotifier::FromEnvironment());
  if (!notifier->active()) return;
  auto& state = subscribe::MirrorState::Process();
  state.OnFirstPassDone([notifier, &state] {
    if (auto st = notifier->Notify("READY=1\nSTATUS=" + state.StatusText()); !st.ok()) {
      logger::Warnf("cannot notify the service manager: {}", st.error().message());
    }
  });
  const auto watchdog = service::ServiceNotifier::WatchdogInterval();
  const Executor::Duration every =
      watchdog ? std::chrono::duration_cast<Executor::Duration>(*watchdog) / 2 : std::chrono::seconds(30);
  const bool send_watchdog = watchdog.has_value();
  tasks.Repeat(every, [notifier, &state, every, send_watchdog]() -> std::optional<Executor::Duration> {
    (void)notifier->Notify(std::string(send_watchdog ? "WATCHDOG=1\n" : "") + "STATUS=" + state.StatusText());
    return every;
  });
}

// A SIGHUP re-reads the settings once the subscriptions have started; one
// that arrives before is kept and served right after they have.
class ReloadGate {
 public:
  void Request() EXCLUDES(mu_) {
    corvane::MutexLock lock(mu_);
    if (reloader_ == nullptr) {
      pending_ = true;
      return;
    }
    (void)reloader_->Reload();
  }
  void Install(app::SettingsReloader& reloader) EXCLUDES(mu_) {
    corvane::MutexLock lock(mu_);
    reloader_ = &reloader;
    if (std::exchange(pending_, false)) (void)reloader_->Reload();
  }

 private:
  corvane::Mutex mu_;
  app::SettingsReloader* reloader_ GUARDED_BY(mu_) = nullptr;
  bool pending_ GUARDED_BY(mu_) = false;
};

// Serves the watched signals until a stop signal ends the process.
[[noreturn]] void ServeSignals(const sigset_t& watched, ReloadGate& reload) {
  while (true) {
    int sig = 0;
    if (sigwait(&watched, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      logger::Infof("catch signal({}), stopping servers...", SignalDescription(sig));
      EndProcess(0);
    }
    if (sig == SIGHUP) {
      reload.Request();
      continue;
    }
    logger::Infof("received unknown signal: {}", SignalDescription(sig));
  }
}

}  // namespace

int main(int argc, char** argv) {
  persistence::InitStartupPaths();
  const sigset_t watched = BlockWatchedSignals();
  // A closed standard output must not kill the agent; writes then fail quietly.
  signal(SIGPIPE, SIG_IGN);

  const model::AgentConfig cmd_config = args::GetAgentConfigByInputArgs(argc, argv);
  const model::AgentConfig file_config = args::GetAgentConfigByYaml();
  logger::InitLogger(logger::NewConfig(cmd_config.LogLevel));

  const model::AgentConfig config = args::SortAgentConfig(cmd_config, file_config);
  if (!config.Validate()) EndProcess(1);

  // Signals are served from now on, also while the first pulls still wait
  // for an unreachable centre: a stop signal ends the agent at any time.
  ReloadGate reload;
  auto signals = corvane::TryStartThread([&watched, &reload] { ServeSignals(watched, reload); });
  if (!signals.ok()) {
    // An agent that could not be stopped cleanly must not run at all.
    logger::Errorf("cannot start the signal thread: {}", signals.error().message());
    EndProcess(1);
  }
  if (config.Tls.Enabled()) {
    logger::Infof("TLS to the centre: CA file {}, client certificate {}, server name {}",
                  config.Tls.CaFile.empty() ? "(system)" : config.Tls.CaFile,
                  config.Tls.CertFile.empty() ? "(none)" : config.Tls.CertFile,
                  config.Tls.ServerName.empty() ? "(from the address)" : config.Tls.ServerName);
  }
  persistence::SetLocalFileOptions(config.FileOptions);
  command::NoteCentreTransport(config.ConfigAddresses, config.Tls.Enabled());
  if (config.Once) MirrorOnceAndExit(config);

  persistence::RemoveLeftoverStagingFiles();
  subscribe::FileSubscribe(config);
  subscribe::GroupSubscribe(config);
  TaskGroup service_tasks;  // lives until the process exits
  StartServiceNotifications(service_tasks);
  app::SettingsReloader settings(cmd_config, config);
  reload.Install(settings);
  signals->join();
}
