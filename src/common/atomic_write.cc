#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane {

AtomicFill WriteText(std::string_view text) {
  return [text](int fd, const std::string& temp_path) { return WriteAll(fd, text, temp_path); };
}

Result<void, AtomicWriteError> ReplaceFileAtomically(const std::string& path, const AtomicWriteOptions& options,
                                                     const AtomicFill& fill) {
  const std::string& temp = options.temp_path;
  const int create = options.exclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, options.mode));
  if (!fd.valid()) return Fail(AtomicWriteError{AtomicWriteStep::kOpen, SysError("open", temp, errno)});

  const auto fail = [&](AtomicWriteStep step, Error cause) {
    fd.Reset();
    ::unlink(temp.c_str());
    return Fail(AtomicWriteError{step, std::move(cause)});
  };
  if (auto filled = fill(fd.get(), temp); !filled.ok()) return fail(AtomicWriteStep::kFill, filled.error());
  if (::fsync(fd.get()) != 0) return fail(AtomicWriteStep::kSync, SysError("sync", temp, errno));
  if (::close(fd.Release()) != 0) return fail(AtomicWriteStep::kClose, SysError("close", temp, errno));
  // Testing for the target first would only race with a delete.
  if (options.chmod_target && ::chmod(path.c_str(), options.mode) != 0 && errno != ENOENT) {
    return fail(AtomicWriteStep::kChmod, SysError("chmod", path, errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(AtomicWriteStep::kRename, SysError("rename", temp + " " + path, errno));
  }
  return {};
}

}  // namespace corvane
