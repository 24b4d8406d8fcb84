#include "common/safe_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/sys_error.h"

namespace corvane {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kMaxLinks = 40;    // as the kernel allows on one path
constexpr int kMaxCreates = 64;  // a directory removed as fast as it is made ends the walk

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string Joined(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base == "/") return "/" + name;
  return base + "/" + name;
}

// Without openat2 there is nothing to gain from trying again after ENOSYS.
bool TryOpenat2(const std::string& dir, UniqueFd& out) {
#ifdef SYS_openat2
  static bool unsupported = false;  // a benign race: both answers are right
  if (unsupported) return false;
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd >= 0) {
    out.Reset(static_cast<int>(fd));
    return true;
  }
  if (errno == ENOSYS || errno == E2BIG) unsupported = true;
#else
  (void)dir;
  (void)out;
#endif
  return false;
}

bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace

Result<UniqueFd> OpenDirSafely(const std::string& dir, const SafeDirOptions& options) {
  if (dir.empty()) return Fail(SysError("open", dir, ENOENT));
  // The quick way when nothing on the path is a link; a link, a missing
  // directory or an old kernel take the walk, which decides.
  if (UniqueFd quick; options.try_openat2 && TryOpenat2(dir, quick)) return quick;

  const bool absolute = dir.front() == '/';
  UniqueFd cur(::open(absolute ? "/" : ".", kDirFlags));
  if (!cur.valid()) return Fail(SysError("open", absolute ? "/" : ".", errno));
  std::string shown = absolute ? "/" : "";
  std::deque<std::string> rest;
  for (auto& part : Components(dir)) rest.push_back(std::move(part));
  int links = 0;
  int creates = 0;

  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    const std::string here = Joined(shown, part);
    const int fd = ::openat(cur.get(), part.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd >= 0) {
      cur.Reset(fd);
      shown = here;
      continue;
    }
    const int open_err = errno;
    struct stat link {};
    if (::fstatat(cur.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && options.create_missing && ++creates <= kMaxCreates) {
        if (::mkdirat(cur.get(), part.c_str(), options.dir_mode) != 0 && errno != EEXIST) {
          return Fail(SysError("mkdir", here, errno));
        }
        rest.push_front(part);  // opened like any other next round: whatever is there now is checked
        continue;
      }
      return Fail(SysError("open", here, err));
    }
    if (!S_ISLNK(link.st_mode)) {
      // Made by someone else between our open and our look (another write
      // creating the same directory): open it again like any other.
      if (open_err == ENOENT && S_ISDIR(link.st_mode) && ++creates <= kMaxCreates) {
        rest.push_front(part);
        continue;
      }
      return Fail(SysError("open", here, open_err));
    }

    if (++links > kMaxLinks) return Fail(SysError("open", here, ELOOP));
    struct stat holder {};
    if (::fstat(cur.get(), &holder) != 0) return Fail(SysError("stat", shown, errno));
    const bool safe = Trusted(holder.st_uid) && Trusted(link.st_uid) && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!safe) {
      return Fail(Error(fmt::format(
          "refusing to follow the symbolic link {} (link owned by uid {}, in a directory owned by uid {} with mode "
          "{:04o}): only a link that root or this agent's user put in a directory no one else may write to is "
          "followed",
          here, link.st_uid, holder.st_uid, holder.st_mode & 07777)));
    }
    std::vector<char> target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
    const ssize_t n = ::readlinkat(cur.get(), part.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", here, errno));
    if (static_cast<std::size_t>(n) >= target.size()) return Fail(SysError("readlink", here, ENAMETOOLONG));
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    if (text.empty()) return Fail(SysError("readlink", here, ENOENT));
    const auto parts = Components(text);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (text.front() == '/') {
      cur.Reset(::open("/", kDirFlags));
      if (!cur.valid()) return Fail(SysError("open", "/", errno));
      shown = "/";
    }
  }
  return cur;
}

Result<ParentDir> OpenParentDir(const std::string& path, const SafeDirOptions& options) {
  const std::size_t slash = path.rfind('/');
  std::string dir;
  std::string name;
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return Fail(SysError("open", path, EISDIR));
  auto opened = OpenDirSafely(dir, options);
  if (!opened.ok()) return Fail(opened.error());
  return ParentDir{std::move(*opened), std::move(name)};
}

Status SyncDirectory(int dir, const std::string& shown) {
  // An O_PATH descriptor cannot be synced itself; the directory reopened through it can.
  UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return Fail(SysError("open", shown, errno));
  if (::fsync(readable.get()) != 0) return Fail(SysError("sync", shown, errno));
  return Ok();
}

}  // namespace corvane
