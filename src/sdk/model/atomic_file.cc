#include "sdk/model/atomic_file.h"

#include <array>
#include <functional>

#include "common/atomic_write.h"
#include "corvane/base/mutex.h"

namespace corvane {
namespace {

// Two writers of one file (two contexts sharing a directory) must not fill the
// same temporary file at once, or the renamed result could mix both. Writes
// are serialised per target path; striping keeps the table fixed-size.
Mutex& WriteLockFor(const std::string& path) {
  static std::array<Mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(path) % stripes.size()];
}

}  // namespace

SDKStatus WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + kTempFileSuffix;
  MutexLock lock(WriteLockFor(path));
  // O_TRUNC: a temporary file left by a crash is overwritten, never extended.
  auto written = ReplaceFileAtomically(path, {.temp_path = tmp, .mode = mode, .chmod_target = true}, WriteText(text));
  if (written.ok()) return {};
  const Error& cause = written.error().cause;
  switch (written.error().step) {
    case AtomicWriteStep::kOpen:
      return Fail(NewSDKError(ErrCodeDiskError, cause, "fail to open file {} to write", tmp));
    case AtomicWriteStep::kFill:
      return Fail(NewSDKError(ErrCodeDiskError, cause, "unable to write all bytes to file {}", tmp));
    case AtomicWriteStep::kSync:
      return Fail(NewSDKError(ErrCodeDiskError, cause, "fail to sync file {}", tmp));
    case AtomicWriteStep::kClose:
      return Fail(NewSDKError(ErrCodeDiskError, cause, "fail to close file {}", tmp));
    case AtomicWriteStep::kChmod:
      return Fail(NewSDKError(ErrCodeDiskError, cause, "fail to chmod file {}", path));
    case AtomicWriteStep::kRename:
      return Fail(NewSDKError(ErrCodeDiskError, cause, "fail to rename file {} to {}", tmp, path));
  }
  return Fail(NewSDKError(ErrCodeDiskError, cause, "fail to rename file {} to {}", tmp, path));
}

}  // namespace corvane
