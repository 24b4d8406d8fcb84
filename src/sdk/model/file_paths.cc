#include "sdk/model/file_paths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/sys_error.h"

namespace corvane {
namespace {

constexpr std::string_view kHomeVar = "$HOME";
constexpr mode_t kDirMode = 0744;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with our own mode; std::filesystem would use 0777 less the umask.
Status MakeDirectories(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), kDirMode) == 0) continue;
    const int err = errno;
    // A parent we may not write to can still exist; only a missing step is fatal.
    if (IsDirectory(prefix)) continue;
    return Fail(SysError("mkdir", prefix, err));
  }
  if (dir.empty()) return Fail(SysError("mkdir", dir, ENOENT));
  return Ok();
}

}  // namespace

std::string ReplaceHomeVar(const std::string& path) {
  if (path.size() < kHomeVar.size() || path.compare(0, kHomeVar.size(), kHomeVar) != 0) return path;
  const char* home = std::getenv("HOME");
  const std::string replacement = home != nullptr && *home != '\0' ? home : ".";
  return replacement + path.substr(kHomeVar.size());
}

SDKStatus EnsureAndVerifyDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(NewSDKError(ErrCodeDiskError, nullptr, "path {} is a file path", dir));
    return {};
  }
  if (auto made = MakeDirectories(dir); !made.ok()) {
    return Fail(NewSDKError(ErrCodeDiskError, made.error(), "unable to create dir {}", dir));
  }
  return {};
}

}  // namespace corvane
