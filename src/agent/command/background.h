// Post commands started in the background after a file has been written, so
// a slow command never delays file output.
//
// Runs for one file never overlap: while the file's command runs, later
// writes of that file ask for one more run, which starts when the current one
// ends (with the command of the latest write); any number of writes in the
// meantime make that one run.
//
//   BackgroundCommands runs;   // the agent's, carried by its LocalRules
//   StartExecCommand(runs, log, "/etc/app/app.conf", "systemctl reload app");
//   runs.Wait(30s);            // -once: every run has ended
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/command/command.h"
#include "common/thread_start.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::command {

struct BackgroundOptions {
  // Given: the runs have a reaper of their own whose thread this starts. Empty:
  // they share the process's reaper. No run holds a thread while it waits.
  ThreadStarter start_thread = {};
};

// The runs of post commands of one agent (or one -once / -dry-run pass).
// A run that cannot be watched (the reaper's thread cannot start: the process
// is out of threads) counts as a failed command: it is logged and listed with
// the failures.
class BackgroundCommands {
 public:
  explicit BackgroundCommands(BackgroundOptions options = {});
  // Waits for the runs still under way (each ends within its time limit, or
  // when a stop kills it): their ends are told to this object and their log.
  ~BackgroundCommands();
  BackgroundCommands(const BackgroundCommands&) = delete;
  BackgroundCommands& operator=(const BackgroundCommands&) = delete;

  // Told of every run's end: the file, whether the command succeeded and how long it took.
  using Observer = std::function<void(const std::string& file, bool ok, double seconds)>;

  // The run's lines go to `log`, which must outlive it.
  void Start(logger::Logger& log, const std::string& file, std::string shell_context, CommandOptions options = {})
      EXCLUDES(mu_);
  // Replaces the observer (empty: none). Once this returns the old one is not called any more.
  void Observe(Observer observer) EXCLUDES(observer_mu_);
  bool Wait(std::chrono::milliseconds timeout);
  std::vector<std::string> Failed() const EXCLUDES(mu_);

 private:
  struct Run {
    std::string cmd;
    CommandOptions options;
    logger::Logger* log;
  };
  // Starts one run of the file; when it ends, the run asked for meanwhile follows.
  void Launch(const std::string& file, Run run) EXCLUDES(mu_);
  void Ended(const std::string& file, const Run& run, bool ok, double seconds) EXCLUDES(mu_, observer_mu_);
  void NoteFailedLocked(const std::string& cmd) REQUIRES(mu_);
  bool NextRun(const std::string& file, Run& run) EXCLUDES(mu_);
  void Finished();

  std::unique_ptr<ChildReaper> own_reaper_;  // only with a starter of the options'
  ChildReaper& reaper_;
  mutable Mutex mu_;
  // file -> the command of a run asked for while one is under way
  std::map<std::string, std::optional<Run>> files_ GUARDED_BY(mu_);
  std::vector<std::string> failed_ GUARDED_BY(mu_);  // commands that failed, in the order they ended
  Mutex observer_mu_;  // held while the observer runs, so replacing it waits for a call under way
  Observer observer_ GUARDED_BY(observer_mu_);
  std::atomic<int> running_{0};  // files with a run under way
  Mutex idle_mu_;                // only pairs with idle_
  std::condition_variable idle_;
};

// Runs shell_context among `runs` as ExecCommand would (same log lines) and
// returns at once; an empty command runs nothing. `file` (the written file's
// path) keeps the runs of one file apart.
void StartExecCommand(BackgroundCommands& runs, logger::Logger& log, const std::string& file, std::string shell_context,
                      CommandOptions options = {});

}  // namespace corvane::agent::command
