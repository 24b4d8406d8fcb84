#include "agent/command/background.h"

#include <chrono>
#include <utility>

#include "agent/command/command.h"
#include "agent/logger/logger.h"

namespace corvane::agent::command {
namespace {

constexpr std::size_t kFailuresKept = 100;

}  // namespace

BackgroundCommands::BackgroundCommands(BackgroundOptions options)
    : own_reaper_(options.start_thread ? std::make_unique<ChildReaper>(std::move(options.start_thread)) : nullptr),
      reaper_(own_reaper_ ? *own_reaper_ : ChildReaper::Shared()) {}

BackgroundCommands::~BackgroundCommands() {
  MutexLock lock(idle_mu_);
  lock.Wait(idle_, [this] { return running_.load() == 0; });
}

void BackgroundCommands::Start(logger::Logger& log, const std::string& file, std::string shell_context,
                               CommandOptions options) {
  {
    MutexLock lock(mu_);
    auto [it, fresh] = files_.try_emplace(file);
    if (!fresh) {
      it->second = Run{std::move(shell_context), options, &log};  // coalesces with any earlier request
      return;
    }
    ++running_;
  }
  Launch(file, Run{std::move(shell_context), std::move(options), &log});
}

void BackgroundCommands::Launch(const std::string& file, Run run) {
  if (auto ready = reaper_.Ready(); !ready.ok()) {
    run.log->Errorf("Command failed with error: cannot start a task for it: {}\n stderr: ", ready.error().message());
    {
      MutexLock lock(mu_);
      // A run asked for meanwhile would have needed the same reaper: it failed too.
      auto it = files_.find(file);
      NoteFailedLocked(run.cmd);
      if (it->second) NoteFailedLocked(it->second->cmd);
      files_.erase(it);
    }
    Finished();
    return;
  }
  run.log->Infof("exec postShellCmd {}", run.cmd);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = run.cmd;
  ShellExtras extras{.args = {}, .env = run.options.env};
  const CommandOptions options = run.options;
  // The reaper's thread runs as long as the process: Ready above keeps Start from failing.
  logger::Logger& log = *run.log;
  (void)reaper_.Start(
      log, text, extras, options, [this, file, run = std::move(run), start](ShellOutcome outcome) mutable {
        const bool ok = LogCommandOutcome(*run.log, run.cmd, outcome);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Ended(file, run, ok, seconds);
        if (NextRun(file, run)) {
          Launch(file, std::move(run));
        } else {
          Finished();
        }
      });
}

std::vector<std::string> BackgroundCommands::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}

bool BackgroundCommands::Wait(std::chrono::milliseconds timeout) {
  MutexLock lock(idle_mu_);
  return lock.WaitFor(idle_, timeout, [this] { return running_.load() == 0; });
}

void BackgroundCommands::Observe(Observer observer) {
  MutexLock lock(observer_mu_);
  observer_ = std::move(observer);
}

void BackgroundCommands::Ended(const std::string& file, const Run& run, bool ok, double seconds) {
  if (!ok) {
    MutexLock lock(mu_);
    NoteFailedLocked(run.cmd);
  }
  MutexLock lock(observer_mu_);
  if (observer_) observer_(file, ok, seconds);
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
  // The count drops under the lock: a destructor waiting for it cannot return before this lets go.
  MutexLock wake(idle_mu_);
  if (running_.fetch_sub(1) == 1) idle_.notify_all();
}

void StartExecCommand(BackgroundCommands& runs, logger::Logger& log, const std::string& file, std::string shell_context,
                      CommandOptions options) {
  if (shell_context.empty()) return;
  runs.Start(log, file, std::move(shell_context), options);
}

}  // namespace corvane::agent::command
