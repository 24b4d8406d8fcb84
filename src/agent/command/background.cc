#include "agent/command/background.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/command/command.h"

namespace corvane::agent::command {
namespace {

std::mutex g_mu;
std::condition_variable g_idle;
int g_running = 0;  // guarded by g_mu

}  // namespace

void StartExecCommand(std::string shell_context) {
  if (shell_context.empty()) return;
  {
    std::lock_guard lock(g_mu);
    ++g_running;
  }
  // Each command ends by itself within the command time-out, so its task does too.
  std::thread([cmd = std::move(shell_context)] {
    ExecCommand(cmd);
    std::lock_guard lock(g_mu);
    if (--g_running == 0) g_idle.notify_all();
  }).detach();
}

bool WaitForBackgroundCommands(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mu);
  return g_idle.wait_for(lock, timeout, [] { return g_running == 0; });
}

}  // namespace corvane::agent::command
