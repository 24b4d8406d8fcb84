/*
 * Copies the regular file at a target's name into a sibling "<name><marker><suffix>" backup and
 * then prunes older backups, working only through the target directory's descriptor. KeepBackup
 * reads the current target, so it must run before the target is replaced. The copy is written
 * atomically, and the helper then lists the existing copies, ranks them newest first by
 * modification time, and unlinks any beyond `keep`.
 */
#include "agent/persistence/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane::agent::persistence {
namespace {

constexpr mode_t kBackupMode = 0600;  // a replaced configuration may hold secrets

// One backup entry: its name and modification time, used only to rank copies.
struct Copy {
  std::string name;
  timespec modified{};
};

// Orders by seconds, then nanoseconds, then name descending, so equal times still give a strict
// order; names compare as text, so "x.corvane-bak.9" ranks above "x.corvane-bak.10".
bool Newer(const Copy& a, const Copy& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return a.name > b.name;
}

// The copies of `name` in `dir`, newest first.
Result<std::vector<Copy>> CopiesOf(int dir, const std::string& name) {
  // Lists "." relative to `dir`, so the directory read is the one the descriptor holds, whatever
  // its path now names.
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return Fail(SysError("open", name + " directory", errno));
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return Fail(SysError("opendir", name + " directory", errno));
  (void)listing.Release();  // owned by the stream now
  const std::string prefix = name + kBackupMarker;
  std::vector<Copy> copies;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string entry_name = entry->d_name;
    // An entry must be strictly longer than the prefix, so a bare "<name><marker>" with no suffix
    // is never counted or removed.
    if (entry_name.size() <= prefix.size() || entry_name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::fstatat(dir, entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    copies.push_back({entry_name, st.st_mtim});
  }
  ::closedir(stream);
  std::sort(copies.begin(), copies.end(), Newer);
  return copies;
}

}  // namespace

Status KeepBackup(logger::Logger& log, const ParentDir& target, unsigned keep, std::uint64_t replaced_version) {
  if (keep == 0) return Ok();
  const int dir = target.dir.get();
  // O_NOFOLLOW turns a link at the name into ELOOP; O_NONBLOCK keeps a FIFO there from blocking
  // before the regular-file check.
  UniqueFd replaced(::openat(dir, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!replaced.valid()) {
    if (errno == ENOENT || errno == ELOOP) return Ok();  // nothing there, or a link (not ours to copy)
    return Fail(SysError("open", target.name, errno));
  }
  struct stat st {};
  if (::fstat(replaced.get(), &st) != 0) return Fail(SysError("stat", target.name, errno));
  if (!S_ISREG(st.st_mode)) return Ok();

  // Version 42 gives "app.conf.corvane-bak.42"; version 0 falls back to the replaced file's
  // modification seconds.
  const std::string suffix =
      replaced_version != 0 ? std::to_string(replaced_version) : fmt::format("unversioned-{}", st.st_mtim.tv_sec);
  const std::string name = target.name + kBackupMarker + suffix;
  const auto copy = [&replaced, &target](int out, const std::string& temp_path) -> Status {
    std::array<char, 64 * 1024> buffer;
    while (true) {
      const ssize_t n = ::read(replaced.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", target.name, errno));
      }
      if (n == 0) return Ok();
      if (auto wrote = WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp_path);
          !wrote.ok()) {
        return wrote;
      }
    }
  };
  const AtomicWriteOptions options{.temp_path = "." + name + ".tmp-" + UniqueWriteSuffix(),
                                   .mode = kBackupMode,
                                   .exclusive = true,
                                   .chmod_target = false};
  // On a failed copy the target stays as it was and no rotation happens.
  if (auto written = ReplaceFileAtomicallyAt(dir, name, options, copy); !written.ok()) {
    return Fail(written.error().cause);
  }
  auto copies = CopiesOf(dir, target.name);
  if (!copies.ok()) return Fail(copies.error());
  // The copy just made is the newest whatever the clocks say: it stays.
  std::stable_partition(copies->begin(), copies->end(), [&name](const Copy& c) { return c.name == name; });
  // With keep 2 and copies [new, v5, v4], only v4 is unlinked; a failed removal is logged and does
  // not fail the backup.
  for (std::size_t i = keep; i < copies->size(); ++i) {
    const std::string& old = (*copies)[i].name;
    if (::unlinkat(dir, old.c_str(), 0) != 0 && errno != ENOENT) {
      log.ErrorfWithErr(SysError("remove", old, errno), "old backup {} not removed:", old);
    }
  }
  log.Infof("kept the replaced {} as {}", target.name, name);
  return Ok();
}

}  // namespace corvane::agent::persistence
