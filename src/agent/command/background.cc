#include "agent/command/background.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/command/command.h"
#include "agent/command/transport_warning.h"

namespace corvane::agent::command {
namespace {

std::mutex g_mu;
std::condition_variable g_idle;
int g_running = 0;                  // guarded by g_mu
std::vector<std::string> g_failed;  // guarded by g_mu

}  // namespace

void StartExecCommand(std::string shell_context) {
  if (shell_context.empty()) return;
  WarnOnceIfPostCommandsUnprotected();
  {
    std::lock_guard lock(g_mu);
    ++g_running;
  }
  // Each command ends by itself within the command time-out, so its task does too.
  std::thread([cmd = std::move(shell_context)] {
    const bool ok = ExecCommand(cmd);
    std::lock_guard lock(g_mu);
    if (!ok) g_failed.push_back(cmd);
    if (--g_running == 0) g_idle.notify_all();
  }).detach();
}

bool WaitForBackgroundCommands(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mu);
  return g_idle.wait_for(lock, timeout, [] { return g_running == 0; });
}

}  // namespace corvane::agent::command

namespace corvane::agent::command {

std::vector<std::string> FailedBackgroundCommands() {
  std::lock_guard lock(g_mu);
  return g_failed;
}

}  // namespace corvane::agent::command
