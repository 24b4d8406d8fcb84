#include "sdk/model/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "common/file_io.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane {
namespace {

// Two writers of one file (two contexts sharing a directory) must not fill the
// same temporary file at once, or the renamed result could mix both. Writes
// are serialised per target path; striping keeps the table fixed-size.
std::mutex& WriteLockFor(const std::string& path) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(path) % stripes.size()];
}

}  // namespace

SDKStatus WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + kTempFileSuffix;
  std::lock_guard lock(WriteLockFor(path));

  // O_TRUNC: a temporary file left by a crash is overwritten, never extended.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return Fail(NewSDKError(ErrCodeDiskError, SysError("open", tmp, errno), "fail to open file {} to write", tmp));
  }
  if (auto written = WriteAll(fd.get(), text, tmp); !written.ok()) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(NewSDKError(ErrCodeDiskError, written.error(), "unable to write all bytes to file {}", tmp));
  }

  const auto fail_removing_tmp = [&tmp](SDKErrorPtr error) {
    ::unlink(tmp.c_str());
    return Fail(std::move(error));
  };
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    fd.Reset();
    return fail_removing_tmp(NewSDKError(ErrCodeDiskError, SysError("sync", tmp, err), "fail to sync file {}", tmp));
  }
  if (::close(fd.Release()) != 0) {
    return fail_removing_tmp(
        NewSDKError(ErrCodeDiskError, SysError("close", tmp, errno), "fail to close file {}", tmp));
  }
  // A missing target needs no chmod; testing first would only race with a delete.
  if (::chmod(path.c_str(), mode) != 0 && errno != ENOENT) {
    return fail_removing_tmp(
        NewSDKError(ErrCodeDiskError, SysError("chmod", path, errno), "fail to chmod file {}", path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail_removing_tmp(NewSDKError(ErrCodeDiskError, SysError("rename", tmp + " " + path, errno),
                                         "fail to rename file {} to {}", tmp, path));
  }
  return {};
}

}  // namespace corvane
