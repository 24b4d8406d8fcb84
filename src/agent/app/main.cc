// corvane-config-agent: mirrors configuration files from the configuration
// centre onto this host and keeps them in step until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "agent/args/converter.h"
#include "agent/args/input.h"
#include "agent/logger/logger.h"
#include "agent/persistence/paths.h"
#include "agent/subscribe/subscribe.h"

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
    default:
      return "unknown signal";
  }
}

// The stop signals are blocked before any thread exists so that every thread
// inherits the mask and only the signal thread's sigwait receives them.
sigset_t BlockWatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is torn down on purpose: background tasks end with the process.
  _exit(status);
}

// Serves the watched signals until a stop signal ends the process.
[[noreturn]] void ServeSignals(const sigset_t& watched) {
  while (true) {
    int sig = 0;
    if (sigwait(&watched, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      logger::Infof("catch signal({}), stopping servers...", SignalDescription(sig));
      EndProcess(0);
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
  std::thread signals;
  try {
    signals = std::thread([&watched] { ServeSignals(watched); });
  } catch (const std::system_error& e) {
    logger::Errorf("cannot start the signal thread: {}", e.what());
    EndProcess(1);
  }
  subscribe::FileSubscribe(config);
  subscribe::GroupSubscribe(config);
  signals.join();
}
