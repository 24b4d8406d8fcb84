// Post commands: the shell snippets a configuration may ask the agent to run
// after its files were written.
//
//   command::ExecCommand(log, cfg.PostShellCmd);   // logs the outcome; never fails
//
// A command runs as `/bin/bash -c <text>` with the agent's environment and
// working directory, empty stdin, and its stdout/stderr captured for the log.
// Every command is bounded by a time limit (DefaultCmdTimeout() unless the
// options say otherwise). The shell leads a process group of its own; a
// command still running at the limit has that whole group killed (the shell
// and whatever it started that stayed in the group) and the caller moves on.
//
// No thread waits on a running command: one reaper thread watches every shell
// (its exit through a pidfd, its output pipes, its time limit) and tells the
// starter when it has ended. ChildReaper::Start is the way in for callers that
// must not block (a file's check on its write queue, the post commands);
// RunShell and ExecCommand wait for the end on the calling thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/logger/logger.h"
#include "common/thread_start.h"
#include "common/unique_fd.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::command {

// The limit every post command of the agent runs under: 60 seconds.
std::chrono::milliseconds DefaultCmdTimeout();

// What a command is for; stopping the agent treats the two differently.
enum class CommandKind {
  kPost,   // a post command: given time to finish when the agent stops
  kCheck,  // a file's check: killed at once when the agent stops (its file is not written anyway)
};

struct CommandOptions {
  std::chrono::milliseconds timeout = DefaultCmdTimeout();
  CommandKind kind = CommandKind::kPost;
  // "NAME=value" entries added to the command's environment (ExecCommand and background runs).
  std::vector<std::string> env = {};
};

// Runs `shell_context` and logs how it ended. Blocks until the command has
// ended (the shell exited) or the limit passed. An empty text
// does nothing. Safe to call from many threads at once. Returns whether the
// command succeeded (an empty text succeeds).
bool ExecCommand(logger::Logger& log, const std::string& shell_context, const CommandOptions& options = {});

// What a command gets beyond its text: positional parameters ($1, ...) and
// environment entries ("NAME=value") that override the agent's.
struct ShellExtras {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

struct ShellOutcome {
  std::optional<std::string> failure;  // why it failed ("exit status 1"), or nothing
  bool timed_out = false;              // killed at the limit
  std::string out;
  std::string err;
};

// Runs `text` like a post command (same shell, limit and environment) and
// reports how it ended instead of logging it. Never call it from a reaper's
// `done` callback: that thread is the one that would tell it the end.
// `log` hears of a command that cannot be killed at its limit.
ShellOutcome RunShell(logger::Logger& log, const std::string& text, const ShellExtras& extras,
                      const CommandOptions& options = {});

// Logs how a post command ended as ExecCommand does; returns whether it succeeded.
bool LogCommandOutcome(logger::Logger& log, const std::string& shell_context, const ShellOutcome& outcome);

// The shells running right now, so that stopping can end them: each is
// listed from its start until just before it is reaped, so while listed its
// pid and process group id cannot belong to anyone else. The agent owns its
// list and has the process's reaper put its commands there (ChildReaper::Track).
//
//   auto running = std::make_shared<RunningCommands>();
//   ChildReaper::Shared().Track(running);
//   ...
//   running->StopChecks(log);               // refuses new commands, kills checks
//   running->EndPostCommands(log, 10s);     // grace, then process-group kills
class RunningCommands {
 public:
  // False once stopping has begun: the caller kills the shell it just started.
  bool Add(pid_t pid, CommandKind kind, const std::string& text) EXCLUDES(mu_);
  void Remove(pid_t pid) EXCLUDES(mu_);
  [[nodiscard]] bool Stopping() const EXCLUDES(mu_);
  [[nodiscard]] std::size_t Count() const EXCLUDES(mu_);

  // Refuses every later command and kills the process groups of the running checks.
  void StopChecks(logger::Logger& log) EXCLUDES(mu_);
  // Refuses every later command, waits up to `grace` for the running post
  // commands, then kills the process groups of those still running. Each is logged.
  void EndPostCommands(logger::Logger& log, std::chrono::milliseconds grace) EXCLUDES(mu_);

  // A shell of this list stays untold from its Add until the reaper has run
  // its `done`: that callback may still log to its starter's log, so whoever
  // owns the log waits here before letting it go. True once none is untold;
  // false if `bound` passed first.
  bool WaitUntilTold(std::chrono::milliseconds bound) EXCLUDES(mu_);
  [[nodiscard]] std::size_t Untold() const EXCLUDES(mu_);
  // Called by the reaper once a shell's `done` has returned.
  void Told() EXCLUDES(mu_);

 private:
  struct Shell {
    CommandKind kind;
    std::string text;
  };
  mutable Mutex mu_;
  std::map<pid_t, Shell> shells_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t untold_ GUARDED_BY(mu_) = 0;
  std::condition_variable gone_;
  std::condition_variable told_;
};

// Watches started shells on one thread of its own.
//
//   ChildReaper::Shared().Start(log, text, extras, options, [strand](ShellOutcome outcome) {
//     strand->Post([outcome = std::move(outcome)] { ... });   // keep `done` short
//   });
class ChildReaper {
 public:
  // Runs on the reaper's thread, once per started command: keep it short and never wait there.
  using Done = std::function<void(ShellOutcome)>;

  // `start_thread` starts the reaper's thread (empty: a real thread).
  explicit ChildReaper(ThreadStarter start_thread = {});
  // Kills the process groups of the shells still watched and reaps them.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // The process's one reaper; its thread starts with the first command and stays.
  static ChildReaper& Shared();

  // Starts the reaper's thread unless it runs; the error says why it cannot.
  Status Ready() EXCLUDES(mu_);

  // Starts `text` and returns at once. `done` is told the outcome exactly once:
  // at once when the shell cannot start or the agent is stopping, else from the
  // reaper's thread when the shell has ended or was killed at its limit. Fails
  // (and `done` is never called) only when the reaper's thread cannot start.
  // `log` hears of a shell that cannot be killed at its limit; it must outlive the command.
  Status Start(logger::Logger& log, const std::string& text, const ShellExtras& extras, const CommandOptions& options,
               Done done) EXCLUDES(mu_);

  // Shells started and not yet told.
  [[nodiscard]] std::size_t Watching() const;

  // The list commands started from now on are kept in (empty: a list of the
  // reaper's own, for commands of no agent, e.g. a one-shot run). A shell
  // stays in the list it started in until it is reaped.
  void Track(std::shared_ptr<RunningCommands> running) EXCLUDES(mu_);
  [[nodiscard]] std::shared_ptr<RunningCommands> Tracking() const EXCLUDES(mu_);

  struct Watch;

 private:
  Status EnsureThreadLocked() REQUIRES(mu_);
  void Wake();
  void Loop();

  const ThreadStarter start_thread_;
  const std::shared_ptr<RunningCommands> own_commands_ = std::make_shared<RunningCommands>();
  mutable Mutex mu_;
  std::shared_ptr<RunningCommands> tracking_ GUARDED_BY(mu_) = own_commands_;
  std::thread thread_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Watch>> incoming_ GUARDED_BY(mu_);  // started, not yet seen by the thread
  // Made once under mu_ before the thread starts, and never replaced while it runs.
  UniqueFd epoll_;
  UniqueFd wake_;
  std::atomic<std::size_t> watching_{0};
};

// Stopping, in two steps, on the list the process's reaper tracks now (the
// agent's while it runs, else the reaper's own). StopChecks refuses every
// later command (it fails at once as "the agent is stopping") and kills the
// process groups of the running checks. EndPostCommands waits up to `grace`
// for the running post commands, then kills the process groups of those
// still running. Each command killed or waited for is logged by its text and
// process group.
void StopChecks(logger::Logger& log);
void EndPostCommands(logger::Logger& log, std::chrono::milliseconds grace);

}  // namespace corvane::agent::command
