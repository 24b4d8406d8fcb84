/*
 * Blocking file helpers over POSIX calls. They write or read whole buffers, retrying on EINTR,
 * create or truncate a file with given text, test for a directory and create a directory path step
 * by step. Each failure carries the operation, path and errno through SysError.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane {

// Loops because write may take only part of the buffer.
Status WriteAll(int fd, std::string_view data, const std::string& path, std::size_t* written) {
  std::size_t done = 0;
  Status status;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Fail(SysError("write", path, errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // On failure this reports the bytes already written, so the caller knows how far it got.
  if (written != nullptr) *written = done;
  return status;
}

Status WriteNewFile(const std::string& path, std::string_view text, mode_t mode) {
  // O_TRUNC empties an existing file first, so a failed write leaves it partly written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  if (auto st = WriteAll(fd.get(), text, path); !st.ok()) return st;
  // Release hands over the descriptor so that close's own result can be checked here.
  if (::close(fd.Release()) != 0) return Fail(SysError("close", path, errno));
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  return ReadAll(fd.get(), path);
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    // A read of zero bytes means end of file.
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail(SysError("mkdir", dir, ENOENT));
  if (IsDirectory(dir)) return Ok();
  // Starting at 1 keeps a leading '/' from making an empty prefix. For example, "/a/b" tries "/a",
  // then "/a/b".
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    // A parent we may not write to can still exist; only a missing step is fatal.
    if (IsDirectory(prefix)) continue;
    return Fail(SysError("mkdir", prefix, err));
  }
  return Ok();
}

}  // namespace corvane
