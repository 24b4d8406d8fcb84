// Whole-file reads and writes with errors as values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane {

// Writes all of `data` to `fd`, retrying short writes; `path` names the file in
// errors. `written`, when given, receives the bytes written even on failure.
Status WriteAll(int fd, std::string_view data, const std::string& path, std::size_t* written = nullptr);

// Creates or truncates `path` (write only, `mode` before the umask) and writes `text`.
Status WriteNewFile(const std::string& path, std::string_view text, mode_t mode = 0666);

bool IsDirectory(const std::string& path);

// mkdir -p with the given mode (std::filesystem would use 0777 less the umask).
// Existing directories are left as they are; an empty path fails.
Status MakeDirectories(const std::string& dir, mode_t mode = 0744);

// Everything left to read from `fd`; `path` names the file in errors.
Result<std::string> ReadAll(int fd, const std::string& path);

// The whole file.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace corvane
