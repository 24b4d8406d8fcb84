/*
 * Makes an agent data directory owner-only, once per path and process. EnsurePrivateDataDir opens
 * the directory and strips the group and other bits from it through its /proc name. TightenBelow
 * then walks the tree by descriptors without following links, adding every change and failure to
 * one Tightened. Done records under a mutex which paths have been handled. ProcessUmask reads the
 * mask from /proc/self/status, because umask() can only report the mask by setting it.
 */
#include "agent/persistence/private_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "agent/logger/logger.h"
#include "agent/persistence/paths.h"
#include "common/safe_dir.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::persistence {
namespace {

constexpr mode_t kGroupOther = S_IRWXG | S_IRWXO;
// Recursion stops 64 levels below the data directory; anything deeper keeps its mode.
constexpr int kMaxDepth = 64;

struct Tightened {
  int changed = 0;
  int failed = 0;
};

// Takes group and other bits off everything below `dir`, never following a link.
void TightenBelow(logger::Logger& log, int dir, const std::string& shown, int depth, Tightened& result) {
  // Opening "." relative to dir yields a readable descriptor that fdopendir accepts, even when dir
  // itself was opened O_PATH as the children below are.
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return;
  // Once fdopendir succeeds, closedir closes the descriptor, so UniqueFd must give it up or it
  // would be closed twice.
  listing.Release();  // the stream owns it now
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, sockets, devices and fifos are left alone; with AT_SYMLINK_NOFOLLOW a link is seen as
    // a link, not as its target.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & kGroupOther) != 0) {
      // 07700 keeps the owner bits and the set-id and sticky bits, so 0755 becomes 0700 and 0644
      // becomes 0600.
      if (::fchmodat(::dirfd(stream), name.c_str(), st.st_mode & 07700, 0) == 0) {
        ++result.changed;
      } else {
        ++result.failed;
        log.ErrorfWithErr(SysError("chmod", shown + "/" + name, errno), "cannot make private:");
      }
    }
    if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      // O_NOFOLLOW refuses a link here, and O_PATH is enough because the recursion only opens "."
      // relative to this descriptor.
      UniqueFd child(::openat(::dirfd(stream), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) TightenBelow(log, child.get(), shown + "/" + name, depth + 1, result);
    }
  }
  ::closedir(stream);
}

class Done {
 public:
  // True the first time `dir` is asked for.
  bool First(const std::string& dir) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return dirs_.insert(dir).second;
  }

 private:
  Mutex mu_;
  std::set<std::string> dirs_ GUARDED_BY(mu_);
};

}  // namespace

void EnsurePrivateDataDir(const DataDir& data_dir) {
  static Done* const done = new Done();  // never destroyed: writes may run until exit
  logger::Logger& log = data_dir.log();
  const std::string& data = data_dir.path();
  // The path is recorded before any work is done, so a later or concurrent call returns at once,
  // even if this one fails.
  if (!done->First(data)) return;
  auto dir = OpenDirSafely(data);
  if (!dir.ok()) return;  // missing: the first write creates it 0700
  Tightened result;
  struct stat st {};
  if (::fstat(dir->get(), &st) == 0 && (st.st_mode & kGroupOther) != 0) {
    // fchmod does not take an O_PATH descriptor; its /proc name reaches the same directory.
    const std::string self = "/proc/self/fd/" + std::to_string(dir->get());
    if (::chmod(self.c_str(), st.st_mode & 07700) == 0) {
      ++result.changed;
    } else {
      ++result.failed;
      log.ErrorfWithErr(SysError("chmod", data, errno), "cannot make private:");
    }
  }
  // The shown name loses its trailing "/", so log lines read "dir/name" rather than "dir//name".
  TightenBelow(log, dir->get(), data.back() == '/' ? data.substr(0, data.size() - 1) : data, 0, result);
  if (result.changed > 0) {
    log.Infof("data directory {}: made {} directories and files readable by their owner only (were open to others)",
              data, result.changed);
  }
}

mode_t ProcessUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    // A line "Umask:\t0022" parses as octal 022, because strtoul skips the tab; only the
    // permission bits are kept.
    if (end != line.c_str() + 6) return static_cast<mode_t>(mask) & 0777;
  }
  return 022;  // the usual one, when /proc cannot say
}

}  // namespace corvane::agent::persistence
