/*
 * Keeps one process per data directory by holding an exclusive, non-blocking flock on a lock file
 * inside it. The holder's PID is written into that file so that a refused process can name it.
 * Acquire hands the locked descriptor to a DataDirLock, whose destructor closes it and so drops
 * the lock.
 */
#include "agent/app/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace corvane::agent::app {
namespace {

std::string ReadHolder(int fd) {
  char buffer[32] = {};
  // Reads at most 31 bytes so the zeroed buffer stays terminated; a failed read (n = -1) leaves
  // the string empty, which gives "unknown".
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  std::string pid(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? "unknown" : pid;
}

}  // namespace

Result<DataDirLock> DataDirLock::Acquire(const std::string& data_dir) {
  std::string dir = data_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fmt::format("cannot create the data directory {}: {}", dir, std::strerror(errno)));
  }
  const std::string path = dir + "/" + kFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string message =
        error == EWOULDBLOCK
            ? fmt::format("the data directory {} is in use by another agent (PID {})", dir, ReadHolder(fd))
            : fmt::format("cannot lock {}: {}", path, std::strerror(error));
    ::close(fd);
    return Fail(std::move(message));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first stops a shorter PID from leaving an older one's digits behind: writing
  // "987\n" over "12345\n" alone would leave "987\n5\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the PID; a second agent then names it "unknown".
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::agent::app
