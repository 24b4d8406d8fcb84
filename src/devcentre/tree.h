// The disk side of the store: one read of the whole tree under ROOT, and
// writes that cannot leave it.
//
//   ROOT/<namespace>/<group>/<file name, sub-directories allowed>
//   ROOT/<namespace>/<group>/.corvane.yaml      release settings of the group
//
// Entries whose name starts with '.' are never read as files. Symbolic links to
// files are followed only when their target lies inside ROOT; symbolic links
// to directories are not followed at all, so a link can never widen the tree.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/result.h"
#include "devcentre/log.h"
#include "devcentre/settings.h"

namespace corvane::devcentre {

// Larger files are refused: the centre keeps every file in memory and the
// client's default receive limit is not far above.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

struct DiskFile {
  std::string content;
  std::string error;  // why the file cannot be served (unreadable, too large, not UTF-8)
};

struct DiskGroup {
  std::map<std::string, DiskFile> files;
  GroupSettings settings;
  std::string error;  // a broken settings file or an unreadable directory: the group cannot be served
};

using GroupKey = std::pair<std::string, std::string>;  // namespace, group

struct DiskTree {
  std::set<std::string> namespaces;
  // Namespaces whose directory could not be listed; their groups keep their releases.
  std::set<std::string> unreadable_namespaces;
  std::map<GroupKey, DiskGroup> groups;
};

class TreeReader {
 public:
  TreeReader(std::string root, Log& log);

  // `on_dir` sees every served directory before its entries are listed, so a
  // watch added there misses nothing written afterwards. Fails only when ROOT
  // itself cannot be listed.
  Result<DiskTree> Read(const std::function<void(const std::string& dir)>& on_dir);

 private:
  void ReadGroup(const std::string& dir, DiskGroup& group, const std::function<void(const std::string&)>& on_dir);
  void Walk(const std::string& dir, const std::string& prefix, int depth, DiskGroup& group,
            const std::function<void(const std::string&)>& on_dir);
  void Report(const std::string& message);

  std::string root_;
  std::string root_real_;
  Log& log_;
  // Skipped entries are reported once while they stay, not on every pass.
  std::set<std::string> reported_;
  std::set<std::string> reported_now_;
};

enum class WriteMode {
  kCreate,   // the file must not exist; missing directories are made
  kReplace,  // the file must exist as a regular file
};

struct WriteFailure {
  enum Kind { kExists, kMissing, kNotAllowed, kIo } kind = kIo;
  std::string message;
};

// Writes `content` to ROOT/<components...> (already checked names), through a
// hidden temporary file renamed (or linked, for kCreate) into place. Every
// directory step refuses symbolic links.
Result<void, WriteFailure> WriteUnderRoot(const std::string& root, const std::vector<std::string>& components,
                                          std::string_view content, WriteMode mode);

bool IsValidUtf8(std::string_view text);

// Reads one served file as a scan does: a regular file (no link followed),
// within the size limit, in UTF-8; anything else gives the reason in `error`.
DiskFile ReadServedFile(const std::string& path);

}  // namespace corvane::devcentre
