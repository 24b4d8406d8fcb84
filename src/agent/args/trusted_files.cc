/*
 * Judges whether a path may steer the agent by its stat result: its owner must be root or the
 * effective user, and neither group nor others may write it. UntrustedSettings applies this to the
 * settings file, then the data directory, and returns the first refusal.
 */
#include "agent/args/trusted_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/sys_error.h"

namespace corvane::agent::args {

std::optional<std::string> UntrustedPath(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("refusing the {} {}: {}", what, path, SysError("stat", path, errno).message());
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return fmt::format("refusing the {} {}: it belongs to uid {}, not to root or to the agent's user (uid {})", what,
                       path, st.st_uid, me);
  }
  // Example: mode 0664 has S_IWGRP set, so it is refused and reported as 0664; mode 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("refusing the {} {}: it is writable by group or others (mode {:04o}); chmod go-w {}", what, path,
                       st.st_mode & 07777, path);
  }
  return std::nullopt;
}

std::optional<std::string> UntrustedSettings(const model::AgentConfig& command_line) {
  if (auto refused = UntrustedPath("settings file", command_line.SettingsFile)) return refused;
  return UntrustedPath("data directory", command_line.DataDir);
}

}  // namespace corvane::agent::args
