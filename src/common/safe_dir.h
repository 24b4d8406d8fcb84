// Opening the directory that holds a file without being led elsewhere by a
// symbolic link that a less privileged user planted on the way.
//
// The agent runs as root and writes wherever a release says. Whoever can write
// one directory on that way could replace a component by a link to a root-only
// place; every write and delete therefore resolves the target's directory
// here once and then works relative to the descriptor it gets (openat,
// renameat, unlinkat), so the directory cannot be swapped in between.
//
//   auto parent = OpenParentDir("/etc/app/app.conf", {.create_missing = true});
//   if (!parent.ok()) return Fail(parent.error());   // the message names the refused component
//   ::renameat(staging_dir, "sourceFile.1", parent->dir.get(), parent->name.c_str());
//
// A link on the way is followed only on the rule systemd-tmpfiles and sudoedit
// apply: the link and the directory holding it belong to root or to this
// process's user, and that directory is writable by neither group nor others
// (so only those trusted users could have put the link there). Any other link
// refuses the whole path.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"
#include "corvane/base/result.h"

namespace corvane {

struct SafeDirOptions {
  bool create_missing = false;  // create missing directories on the way (mkdir -p)
  mode_t dir_mode = 0777;       // of the directories created, before the umask
  bool try_openat2 = true;      // false: always the component walk (tests of the fallback)
};

// An O_PATH descriptor of `dir` (relative paths start at the working directory).
Result<UniqueFd> OpenDirSafely(const std::string& dir, const SafeDirOptions& options = {});

struct ParentDir {
  UniqueFd dir;      // the directory holding the file
  std::string name;  // the file's name in it (one component)
};

// The directory of `path` (opened as OpenDirSafely does) and its last
// component. A path without a last name ("", "/", "a/", "a/..") fails.
Result<ParentDir> OpenParentDir(const std::string& path, const SafeDirOptions& options = {});

// Flushes the directory `dir` (an O_PATH descriptor from the functions above
// will do) to disk, so that a rename or delete done in it survives a power
// cut; `shown` names it in the error.
Status SyncDirectory(int dir, const std::string& shown);

}  // namespace corvane
