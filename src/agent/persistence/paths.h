// The three directories every agent path is resolved against. They are fixed
// once at start-up, before any other task exists, and read-only afterwards.
//
//   Cwd       the working directory at start-up ("" if it cannot be read)
//   WorkPath  the parent of Cwd ("." when Cwd is empty); the settings file hangs off it
//   DataPath  WorkPath + "/.corvane/": staging files and snapshots
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::agent::persistence {

inline constexpr const char* kSourceFile = "sourceFile";         // staging file prefix
inline constexpr const char* kFileSnapshot = ".FileSnapshot";    // file snapshot suffix
inline constexpr const char* kGroupSnapshot = ".GroupSnapshot";  // group snapshot suffix
inline constexpr mode_t kDirMode = 0777;                         // directories the agent creates, before the umask

// Fixes the paths from the process's working directory.
void InitStartupPaths();
// Fixes the paths from an explicit working directory (tests).
void InitStartupPathsFrom(const std::string& cwd);

// Puts the data directory elsewhere (-data-dir); a trailing "/" is added when missing.
void SetDataPath(const std::string& data_path);

const std::string& Cwd();
const std::string& WorkPath();
const std::string& DataPath();

}  // namespace corvane::agent::persistence
