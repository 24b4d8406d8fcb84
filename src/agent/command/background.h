// Post commands started in the background after a file has been written, so
// a slow command never delays file output.
//
// Runs for one file never overlap: while the file's command runs, later
// writes of that file ask for one more run, which starts when the current one
// ends (with the command of the latest write); any number of writes in the
// meantime make that one run.
//
//   StartExecCommand("/etc/app/app.conf", "systemctl reload app");
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::agent::command {

// Runs ExecCommand(shell_context) on a task of its own and returns at once.
// `file` (the written file's path) keeps the runs of one file apart.
void StartExecCommand(const std::string& file, std::string shell_context);

// Waits until no background command is running, for at most `timeout`; true when none is left.
bool WaitForBackgroundCommands(std::chrono::milliseconds timeout);

// The background commands that have failed so far (the latest 100), in the order they ended.
std::vector<std::string> FailedBackgroundCommands();

}  // namespace corvane::agent::command
