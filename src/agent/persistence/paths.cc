/*
 * Derives the agent's work and data directories from a working directory, using "." when none can
 * be read.
 */
#include "agent/persistence/paths.h"

#include <filesystem>
#include <system_error>

namespace corvane::agent::persistence {

StartupDirs DirsFrom(const std::string& cwd) {
  StartupDirs dirs;
  dirs.cwd = cwd;
  // For example, "/opt/agent/bin" gives work path "/opt/agent" and data path
  // "/opt/agent/.corvane/".
  dirs.work_path = cwd.empty() ? "." : std::filesystem::path(cwd).parent_path().string();
  if (dirs.work_path.empty()) dirs.work_path = ".";  // a relative single-component directory
  dirs.data_path = dirs.work_path + "/.corvane/";
  return dirs;
}

StartupDirs CurrentDirs() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return DirsFrom(ec ? std::string() : cwd.string());
}

}  // namespace corvane::agent::persistence
