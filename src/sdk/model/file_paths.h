// Paths of the client library's own files (logs, caches, backups).
//
//   std::string dir = ReplaceHomeVar("$HOME/corvane/backup");
//   if (auto st = EnsureAndVerifyDir(dir); !st.ok()) return st;
#pragma once

#include <string>

#include "corvane/sdk_error.h"

namespace corvane {

// A path of at least five characters that starts with "$HOME" gets its first
// "$HOME" replaced by the user's home directory ($HOME), or by "." when that
// is unset or empty. Every other path comes back unchanged.
std::string ReplaceHomeVar(const std::string& path);

// Makes sure `dir` is a directory: an existing path must be one (else
// ErrCodeDiskError "path <dir> is a file path"); a missing one is created with
// its parents, mode 0744 (else ErrCodeDiskError "unable to create dir <dir>").
SDKStatus EnsureAndVerifyDir(const std::string& dir);

}  // namespace corvane
