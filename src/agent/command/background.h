// Post commands started in the background after a file has been written, so
// a slow command never delays file output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::agent::command {

// Runs ExecCommand(shell_context) on a task of its own and returns at once.
void StartExecCommand(std::string shell_context);

// Waits until no background command is running, for at most `timeout`; true when none is left.
bool WaitForBackgroundCommands(std::chrono::milliseconds timeout);

// The background commands that have failed so far, in the order they ended.
std::vector<std::string> FailedBackgroundCommands();

}  // namespace corvane::agent::command
