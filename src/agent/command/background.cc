#include "agent/command/background.h"

#include <utility>

#include "agent/command/command.h"
#include "agent/command/transport_warning.h"
#include "agent/logger/logger.h"

namespace corvane::agent::command {
namespace {

constexpr std::size_t kFailuresKept = 100;

BackgroundCommands& TheRuns() {
  static auto* runs = new BackgroundCommands();  // detached tasks may still use it at exit
  return *runs;
}

}  // namespace

void BackgroundCommands::Start(const std::string& file, std::string shell_context, CommandOptions options) {
  {
    MutexLock lock(mu_);
    auto [it, fresh] = files_.try_emplace(file);
    if (!fresh) {
      it->second = Run{std::move(shell_context), options};  // coalesces with any earlier request
      return;
    }
    ++running_;
  }
  auto task = TryStartThread(options_.start_thread, [this, file, run = Run{shell_context, options}]() mutable {
    RunAll(file, std::move(run));
  });
  if (task.ok()) {
    task->detach();
    return;
  }
  logger::Errorf("Command failed with error: cannot start a task for it: {}\n stderr: ", task.error().message());
  {
    MutexLock lock(mu_);
    // A run asked for meanwhile would have needed the same task: it failed too.
    auto it = files_.find(file);
    NoteFailedLocked(shell_context);
    if (it->second) NoteFailedLocked(it->second->cmd);
    files_.erase(it);
  }
  Finished();
}

std::vector<std::string> BackgroundCommands::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}

bool BackgroundCommands::Wait(std::chrono::milliseconds timeout) {
  MutexLock lock(idle_mu_);
  return lock.WaitFor(idle_, timeout, [this] { return running_.load() == 0; });
}

// Each command ends by itself within the command time-out, so this task does too.
void BackgroundCommands::RunAll(const std::string& file, Run run) {
  RunOnce(run);
  while (NextRun(file, run)) RunOnce(run);
  Finished();
}

void BackgroundCommands::RunOnce(const Run& run) {
  // TODO(lead): per-file outcome for the mirror state: time ExecCommand here and
  // call RecordPostCommand(key, ok, seconds) once mirror_state offers it.
  if (ExecCommand(run.cmd, run.options)) return;
  MutexLock lock(mu_);
  NoteFailedLocked(run.cmd);
}

void BackgroundCommands::NoteFailedLocked(const std::string& cmd) {
  // A long-running agent keeps only the latest failures, so the list cannot grow for good.
  if (failed_.size() >= kFailuresKept) failed_.erase(failed_.begin());
  failed_.push_back(cmd);
}

// After a run: takes the command of a run asked for meanwhile, or ends the file's runs.
bool BackgroundCommands::NextRun(const std::string& file, Run& run) {
  MutexLock lock(mu_);
  auto it = files_.find(file);
  if (!it->second) {
    files_.erase(it);
    return false;
  }
  run = std::move(*it->second);
  it->second.reset();
  return true;
}

void BackgroundCommands::Finished() {
  if (running_.fetch_sub(1) == 1) {
    MutexLock wake(idle_mu_);
    idle_.notify_all();
  }
}

void StartExecCommand(const std::string& file, std::string shell_context, CommandOptions options) {
  if (shell_context.empty()) return;
  WarnOnceIfPostCommandsUnprotected();
  TheRuns().Start(file, std::move(shell_context), options);
}

bool WaitForBackgroundCommands(std::chrono::milliseconds timeout) { return TheRuns().Wait(timeout); }

std::vector<std::string> FailedBackgroundCommands() { return TheRuns().Failed(); }

}  // namespace corvane::agent::command
