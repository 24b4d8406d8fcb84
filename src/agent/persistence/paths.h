// Where the agent keeps its own files, and the directories its defaults hang
// off.
//
//   StartupDirs  derived from a working directory: WorkPath is its parent
//                ("." when it cannot be read); the default settings file and
//                data directory hang off WorkPath
//   DataDir      the data directory the agent was started with (staging files
//                and snapshots) together with the log its reads and writes
//                report to; the Agent's local rules carry one, so every write,
//                delete and snapshot of one agent lands in its own directory
#pragma once

#include <sys/types.h>

#include <string>

#include "agent/logger/logger.h"

namespace corvane::agent::persistence {

inline constexpr const char* kSourceFile = "sourceFile";         // staging file prefix
inline constexpr const char* kFileSnapshot = ".FileSnapshot";    // file snapshot suffix
inline constexpr const char* kGroupSnapshot = ".GroupSnapshot";  // group snapshot suffix
inline constexpr mode_t kDirMode = 0777;                         // directories the agent creates, before the umask

struct StartupDirs {
  std::string cwd;                        // "" when the working directory cannot be read
  std::string work_path = ".";            // the parent of cwd
  std::string data_path = "./.corvane/";  // work_path + "/.corvane/"
};

// The directories derived from `cwd`.
StartupDirs DirsFrom(const std::string& cwd);
// The directories derived from the process's working directory.
StartupDirs CurrentDirs();

class DataDir {
 public:
  // A trailing "/" is added to `path` when missing.
  DataDir(logger::Logger& log, const std::string& path)
      : log_(log), path_(path.empty() || path.back() == '/' ? path : path + "/") {}

  [[nodiscard]] logger::Logger& log() const { return log_; }
  // With its trailing "/".
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  logger::Logger& log_;
  std::string path_;
};

}  // namespace corvane::agent::persistence
