/*
 * Replaces a file in one step: a temporary is filled by the caller's callback, synced and closed,
 * the target's mode is optionally set, and the temporary is renamed over the target. Each failure
 * after opening removes the temporary and reports its step.
 */
#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane {

// The lambda captures the view, not the characters, so the text must outlive every call of the
// returned fill.
AtomicFill WriteText(std::string_view text) {
  return [text](int fd, const std::string& temp_path) { return WriteAll(fd, text, temp_path); };
}

Result<void, AtomicWriteError> ReplaceFileAtomically(const std::string& path, const AtomicWriteOptions& options,
                                                     const AtomicFill& fill) {
  return ReplaceFileAtomicallyAt(AT_FDCWD, path, options, fill);
}

Result<void, AtomicWriteError> ReplaceFileAtomicallyAt(int dir_fd, const std::string& path,
                                                       const AtomicWriteOptions& options, const AtomicFill& fill) {
  const std::string& temp = options.temp_path;
  // Exclusive mode fails when the temporary name already exists; otherwise an existing temporary
  // is truncated and reused.
  const int create = options.exclusive ? O_EXCL : O_TRUNC;
  // A link planted at the temporary name must not take the content elsewhere.
  UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | create | O_CLOEXEC, options.mode));
  if (!fd.valid()) return Fail(AtomicWriteError{AtomicWriteStep::kOpen, SysError("open", temp, errno)});

  const auto fail = [&](AtomicWriteStep step, Error cause) {
    fd.Reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Fail(AtomicWriteError{step, std::move(cause)});
  };
  if (auto filled = fill(fd.get(), temp); !filled.ok()) return fail(AtomicWriteStep::kFill, filled.error());
  if (::fsync(fd.get()) != 0) return fail(AtomicWriteStep::kSync, SysError("sync", temp, errno));
  // Release gives up ownership first, so the Reset inside fail does not close the descriptor a
  // second time.
  if (::close(fd.Release()) != 0) return fail(AtomicWriteStep::kClose, SysError("close", temp, errno));
  // Testing for the target first would only race with a delete.
  if (options.chmod_target && ::fchmodat(dir_fd, path.c_str(), options.mode, 0) != 0 && errno != ENOENT) {
    return fail(AtomicWriteStep::kChmod, SysError("chmod", path, errno));
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, path.c_str()) != 0) {
    return fail(AtomicWriteStep::kRename, SysError("rename", temp + " " + path, errno));
  }
  return {};
}

}  // namespace corvane
