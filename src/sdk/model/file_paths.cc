/*
 * Resolves a leading "$HOME" in paths and makes sure a directory exists, creating it with its
 * parents.
 */
#include "sdk/model/file_paths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/file_io.h"
#include "common/sys_error.h"

namespace corvane {
namespace {

constexpr std::string_view kHomeVar = "$HOME";
constexpr mode_t kDirMode = 0744;

}  // namespace

std::string ReplaceHomeVar(const std::string& path) {
  // Only the prefix is compared, so "$HOMEDIR/x" also matches and becomes "<home>DIR/x".
  if (path.size() < kHomeVar.size() || path.compare(0, kHomeVar.size(), kHomeVar) != 0) return path;
  const char* home = std::getenv("HOME");
  const std::string replacement = home != nullptr && *home != '\0' ? home : ".";
  return replacement + path.substr(kHomeVar.size());
}

SDKStatus EnsureAndVerifyDir(const std::string& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(NewSDKError(ErrCodeDiskError, nullptr, "path {} is a file path", dir));
    return {};
  }
  if (auto made = MakeDirectories(dir, kDirMode); !made.ok()) {
    return Fail(NewSDKError(ErrCodeDiskError, made.error(), "unable to create dir {}", dir));
  }
  return {};
}

}  // namespace corvane
