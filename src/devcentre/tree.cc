/*
 * Reads the served tree under ROOT into a DiskTree and writes files back without leaving ROOT.
 * Read lists namespaces, then groups; ReadGroup parses the group's settings file, then Walk
 * recurses through sub-directories and keys each file by its path relative to the group. Every
 * served file goes through ReadServedFile, which puts the refusal reason in `error` instead of
 * content. Report warns only about messages absent from the previous pass, so Read must swap its
 * two message sets when it ends. WriteUnderRoot descends one component at a time with openat and
 * publishes through a hidden temporary file.
 */
#include "devcentre/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/file_io.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "devcentre/names.h"

namespace corvane::devcentre {
namespace {

// Deeper trees are almost certainly a mistake (or a loop through bind mounts).
constexpr int kMaxDepth = 32;

// Classified without following links, so kSymlink is the link itself, never its target's type.
enum class EntryType { kDirectory, kFile, kSymlink, kOther };

struct Entry {
  std::string name;
  EntryType type;
};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Lists a directory except "." and "..", typing each entry through fstatat with
// AT_SYMLINK_NOFOLLOW; an entry removed between readdir and fstatat is silently dropped.
Result<std::vector<Entry>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, CloseDir> handle(::opendir(dir.c_str()));
  if (!handle) return Fail(SysError("open directory", dir, errno));
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, so only a nonzero errno set by this
    // call tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(SysError("read directory", dir, errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(handle.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    EntryType type = EntryType::kOther;
    if (S_ISDIR(st.st_mode)) type = EntryType::kDirectory;
    if (S_ISREG(st.st_mode)) type = EntryType::kFile;
    if (S_ISLNK(st.st_mode)) type = EntryType::kSymlink;
    entries.push_back({name, type});
  }
  return entries;
}

// Resolves every link in `path`; an empty string means realpath failed, and callers treat it as
// unresolvable.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

}  // namespace

// Reads a regular file without blocking on anything that is not one.
DiskFile ReadServedFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open while waiting for a writer; O_NOFOLLOW makes
  // the open fail when `path` itself is a link.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return {{}, SysError("open", path, errno).message()};
  struct stat st {};
  // fstat on the open descriptor checks the very object that will be read, not whatever the path
  // names later.
  if (::fstat(fd.get(), &st) != 0) return {{}, SysError("stat", path, errno).message()};
  if (!S_ISREG(st.st_mode)) return {{}, path + ": not a regular file"};
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    return {{}, fmt::format("{}: larger than {} bytes", path, kMaxFileBytes)};
  }
  auto content = ReadAll(fd.get(), path);
  if (!content.ok()) return {{}, content.error().message()};
  if (!IsValidUtf8(*content)) return {{}, path + ": content is not UTF-8 text"};
  return {std::move(content).value(), {}};
}

// An empty view is valid; each DecodeUtf8Rune step consumes `size` bytes, and one invalid sequence
// fails the whole text.
bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto [rune, size] = DecodeUtf8Rune(text);
    if (rune == kInvalidRune) return false;
    text.remove_prefix(size);
  }
  return true;
}

TreeReader::TreeReader(std::string root, Log& log) : root_(std::move(root)), log_(log) {
  // Link targets are compared against this resolved root; if ROOT cannot be resolved, the path as
  // given is used.
  root_real_ = RealPath(root_);
  if (root_real_.empty()) root_real_ = root_;
}

void TreeReader::Report(const std::string& message) {
  // Logged only when the previous pass did not report it, so a lasting problem warns once, and one
  // that clears and comes back warns again.
  reported_now_.insert(message);
  if (!reported_.contains(message)) log_.Warn("{}", message);
}

Result<DiskTree> TreeReader::Read(const std::function<void(const std::string&)>& on_dir) {
  reported_now_.clear();
  if (on_dir) on_dir(root_);
  auto namespaces = ListDir(root_);
  if (!namespaces.ok()) return Fail(namespaces.error());

  DiskTree tree;
  for (const auto& ns : *namespaces) {
    // Plain files directly under ROOT are ignored; only visible directories become namespaces.
    if (IsHidden(ns.name) || ns.type != EntryType::kDirectory) continue;
    const std::string ns_dir = root_ + "/" + ns.name;
    if (!IsValidUtf8(ns.name)) {
      Report("skipping " + Quoted(ns_dir) + ": name is not UTF-8");
      continue;
    }
    // Inserted before listing, so a namespace whose directory cannot be listed still counts as
    // present and is marked unreadable instead.
    tree.namespaces.insert(ns.name);
    if (on_dir) on_dir(ns_dir);
    auto groups = ListDir(ns_dir);
    if (!groups.ok()) {
      Report(groups.error().message());
      tree.unreadable_namespaces.insert(ns.name);
      continue;
    }
    for (const auto& group : *groups) {
      if (IsHidden(group.name) || group.type != EntryType::kDirectory) continue;
      const std::string group_dir = ns_dir + "/" + group.name;
      if (!IsValidUtf8(group.name)) {
        Report("skipping " + Quoted(group_dir) + ": name is not UTF-8");
        continue;
      }
      // operator[] creates the DiskGroup, which ReadGroup then fills in place.
      ReadGroup(group_dir, tree.groups[{ns.name, group.name}], on_dir);
    }
  }
  // This pass's messages become the previous ones; the old set is cleared at the start of the next
  // Read.
  reported_.swap(reported_now_);
  return tree;
}

void TreeReader::ReadGroup(const std::string& dir, DiskGroup& group,
                           const std::function<void(const std::string&)>& on_dir) {
  const std::string settings_path = dir + "/" + std::string(kSettingsFileName);
  struct stat st {};
  // A missing settings file leaves default settings and no error; a settings file that is a link
  // fails in ReadServedFile and breaks the group.
  if (::lstat(settings_path.c_str(), &st) == 0) {
    const DiskFile file = ReadServedFile(settings_path);
    if (!file.error.empty()) {
      group.error = "settings unreadable: " + file.error;
    } else if (auto parsed = ParseGroupSettings(file.content); !parsed.ok()) {
      group.error = fmt::format("malformed {}: {}", settings_path, parsed.error().message());
    } else {
      group.settings = std::move(parsed).value();
    }
  }
  // Files are still walked when the settings are broken; `group.error` alone marks the group
  // unservable.
  Walk(dir, "", 0, group, on_dir);
}

void TreeReader::Walk(const std::string& dir, const std::string& prefix, int depth, DiskGroup& group,
                      const std::function<void(const std::string&)>& on_dir) {
  // The group directory is depth 0, so sub-directories up to 32 levels below it are read.
  if (depth > kMaxDepth) {
    Report("skipping " + Quoted(dir) + ": nested too deep");
    return;
  }
  if (on_dir) on_dir(dir);
  auto entries = ListDir(dir);
  if (!entries.ok()) {
    // Only the first error is kept, so a settings failure outranks a later listing failure.
    if (group.error.empty()) group.error = entries.error().message();
    return;
  }
  for (const auto& entry : *entries) {
    if (IsHidden(entry.name)) continue;
    const std::string path = dir + "/" + entry.name;
    if (!IsValidUtf8(entry.name)) {
      Report("skipping " + Quoted(path) + ": name is not UTF-8");
      continue;
    }
    // For example, prefix "a/b/" and entry "c.txt" give the file name "a/b/c.txt".
    const std::string name = prefix + entry.name;
    switch (entry.type) {
      case EntryType::kDirectory:
        Walk(path, name + "/", depth + 1, group, on_dir);
        break;
      case EntryType::kFile:
        group.files[name] = ReadServedFile(path);
        break;
      case EntryType::kSymlink: {
        // Checked in order: the target resolves and exists, lies under root_real_ plus "/" (so a
        // sibling such as ROOT-old does not match), and is a regular file.
        const std::string target = RealPath(path);
        struct stat st {};
        if (target.empty() || ::stat(target.c_str(), &st) != 0) {
          Report("skipping " + Quoted(path) + ": dangling symbolic link");
        } else if (target.rfind(root_real_ + "/", 0) != 0) {
          Report("skipping " + Quoted(path) + ": symbolic link leads outside the root");
        } else if (!S_ISREG(st.st_mode)) {
          Report("skipping " + Quoted(path) + ": symbolic link to something other than a file");
        } else {
          // The resolved target is read, because O_NOFOLLOW in ReadServedFile would reject the
          // link itself.
          group.files[name] = ReadServedFile(target);
        }
        break;
      }
      case EntryType::kOther:
        Report("skipping " + Quoted(path) + ": not a regular file");
        break;
    }
  }
}

Result<void, WriteFailure> WriteUnderRoot(const std::string& root, const std::vector<std::string>& components,
                                          std::string_view content, WriteMode mode) {
  // Turns any Error into a kIo failure carrying its message.
  auto io = [](const Error& error) { return Fail(WriteFailure{WriteFailure::kIo, error.message()}); };
  if (components.empty()) return Fail(WriteFailure{WriteFailure::kNotAllowed, "empty path"});

  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return io(SysError("open", root, errno));
  std::string shown = root;
  // Every component but the last must be a directory, opened relative to the previous one with
  // O_NOFOLLOW, so a link anywhere on the path fails with ELOOP or ENOTDIR.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    shown += "/" + name;
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (mode != WriteMode::kCreate) return Fail(WriteFailure{WriteFailure::kMissing, shown + " does not exist"});
      // EEXIST is tolerated, so a directory made by someone else meanwhile is still used; the
      // reopen below decides.
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return io(SysError("mkdir", shown, errno));
      fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return Fail(WriteFailure{WriteFailure::kNotAllowed, shown + " is a symbolic link or not a directory"});
      }
      return io(SysError("open", shown, errno));
    }
    dir.Reset(fd);
  }

  const std::string& name = components.back();
  shown += "/" + name;
  struct stat st {};
  // Checked without following, so for kReplace a link at the final name is refused, not written
  // through.
  const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (mode == WriteMode::kCreate && exists) return Fail(WriteFailure{WriteFailure::kExists, shown + " already exists"});
  if (mode == WriteMode::kReplace) {
    if (!exists) return Fail(WriteFailure{WriteFailure::kMissing, shown + " does not exist"});
    if (!S_ISREG(st.st_mode)) {
      return Fail(WriteFailure{WriteFailure::kNotAllowed, shown + " is a symbolic link or not a regular file"});
    }
  }

  // Hidden, so that a scan running meanwhile never serves a half-written file.
  static std::atomic<unsigned> counter{0};
  // The process id plus a process-wide counter keeps names distinct across threads and processes,
  // and the leading dot makes Walk skip the file.
  const std::string temp = fmt::format(".corvane-write-{}-{}", ::getpid(), counter.fetch_add(1));
  UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) return io(SysError("create", shown, errno));
  auto remove_temp = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
  if (auto st_write = WriteAll(out.get(), content, shown); !st_write.ok()) {
    remove_temp();
    return io(st_write.error());
  }
  // Release hands the descriptor over so it is closed once; a close error is checked because a
  // write failure may only show up there.
  if (::close(out.Release()) != 0) {
    const int err = errno;
    remove_temp();
    return io(SysError("close", shown, err));
  }
  if (mode == WriteMode::kCreate) {
    // link() never replaces: a file created by someone else meanwhile is reported, not overwritten.
    const int rc = ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0);
    // errno is saved first because remove_temp may overwrite it.
    const int err = errno;
    // The temporary name is removed either way; after a successful link the content stays
    // reachable under `name`.
    remove_temp();
    if (rc != 0) {
      if (err == EEXIST) return Fail(WriteFailure{WriteFailure::kExists, shown + " already exists"});
      return io(SysError("link", shown, err));
    }
    return {};
  }
  // renameat replaces the old file in one step, so a reader sees either the old content or the new
  // content, both complete.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    remove_temp();
    return io(SysError("rename", shown, err));
  }
  return {};
}

}  // namespace corvane::devcentre
