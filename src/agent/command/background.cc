#include "agent/command/background.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/command/command.h"
#include "agent/command/transport_warning.h"
#include "agent/logger/logger.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::command {
namespace {

constexpr std::size_t kFailuresKept = 100;

class Runs {
 public:
  void Start(const std::string& file, std::string shell_context) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      auto [it, fresh] = files_.try_emplace(file);
      if (!fresh) {
        it->second = std::move(shell_context);  // coalesces with any earlier request
        return;
      }
      ++running_;
    }
    try {
      std::thread([this, file, cmd = std::move(shell_context)]() mutable { RunAll(file, std::move(cmd)); }).detach();
    } catch (const std::system_error& e) {
      logger::Errorf("Command failed with error: cannot start a task for it: {}\n stderr: ", e.what());
      {
        MutexLock lock(mu_);
        files_.erase(file);
      }
      Finished();
    }
  }

  std::vector<std::string> Failed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return failed_;
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    MutexLock lock(idle_mu_);
    return lock.WaitFor(idle_, timeout, [this] { return Idle(); });
  }

 private:
  // Each command ends by itself within the command time-out, so this task does too.
  void RunAll(const std::string& file, std::string cmd) EXCLUDES(mu_) {
    RunOnce(cmd);
    while (NextRun(file, cmd)) RunOnce(cmd);
    Finished();
  }

  void RunOnce(const std::string& cmd) EXCLUDES(mu_) {
    if (ExecCommand(cmd)) return;
    MutexLock lock(mu_);
    // A long-running agent keeps only the latest failures, so the list cannot grow for good.
    if (failed_.size() >= kFailuresKept) failed_.erase(failed_.begin());
    failed_.push_back(cmd);
  }

  // After a run: takes the command of a run asked for meanwhile, or ends the file's runs.
  bool NextRun(const std::string& file, std::string& cmd) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = files_.find(file);
    if (!it->second) {
      files_.erase(it);
      return false;
    }
    cmd = std::move(*it->second);
    it->second.reset();
    return true;
  }

  void Finished() {
    if (running_.fetch_sub(1) == 1) {
      MutexLock wake(idle_mu_);
      idle_.notify_all();
    }
  }

  bool Idle() const { return running_.load() == 0; }

  Mutex mu_;
  // file -> the command of a run asked for while one is under way
  std::map<std::string, std::optional<std::string>> files_ GUARDED_BY(mu_);
  std::vector<std::string> failed_ GUARDED_BY(mu_);  // commands that failed, in the order they ended
  std::atomic<int> running_{0};                      // tasks under way
  Mutex idle_mu_;                                    // only pairs with idle_
  std::condition_variable idle_;
};

Runs& TheRuns() {
  static Runs* runs = new Runs();  // detached tasks may still use it at exit
  return *runs;
}

}  // namespace

void StartExecCommand(const std::string& file, std::string shell_context) {
  if (shell_context.empty()) return;
  WarnOnceIfPostCommandsUnprotected();
  TheRuns().Start(file, std::move(shell_context));
}

bool WaitForBackgroundCommands(std::chrono::milliseconds timeout) { return TheRuns().WaitIdle(timeout); }

std::vector<std::string> FailedBackgroundCommands() { return TheRuns().Failed(); }

}  // namespace corvane::agent::command
