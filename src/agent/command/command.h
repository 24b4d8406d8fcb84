// Post commands: the shell snippets a configuration may ask the agent to run
// after its files were written.
//
//   command::ExecCommand(cfg.PostShellCmd);   // logs the outcome; never fails
//
// A command runs as `/bin/bash -c <text>` with the agent's environment and
// working directory, empty stdin, and its stdout/stderr captured for the log.
// Every command is bounded by a time limit (DefaultCmdTimeout() unless the
// options say otherwise). The shell leads a process group of its own; a
// command still running at the limit has that whole group killed (the shell
// and whatever it started that stayed in the group) and the caller moves on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
// finished (exited and closed its output) or the limit passed. An empty text
// does nothing. Safe to call from many threads at once. Returns whether the
// command succeeded (an empty text succeeds).
bool ExecCommand(const std::string& shell_context, const CommandOptions& options = {});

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
// reports how it ended instead of logging it.
ShellOutcome RunShell(const std::string& text, const ShellExtras& extras, const CommandOptions& options = {});

// Stopping the agent, in two steps. StopChecks refuses every later command
// (it fails at once as "the agent is stopping") and kills the process groups
// of the running checks. EndPostCommands waits up to `grace` for the running
// post commands, then kills the process groups of those still running. Each
// command killed or waited for is logged by its text and process group.
void StopChecks();
void EndPostCommands(std::chrono::milliseconds grace);

}  // namespace corvane::agent::command
