// Snapshots: the agent's memory of what it wrote, kept as JSON in the data directory.
//
//   file snapshot   data directory + ns + "." + group + "/" + FileName + ".FileSnapshot"
//                   one compact JSON line
//   group snapshot  data directory + ns + "." + group + ".GroupSnapshot"
//                   file name -> record, indented by four blanks, keys in byte order
//
// In both names a ".", "/" or "%" inside the namespace or group is written as
// %2E, %2F or %25, so no two pairs share a snapshot ("a.b"#"c" and "a"#"b.c"
// would otherwise both be "a.b.c"). The first time a pair's path is asked for,
// a snapshot under the name older versions used is moved over when its
// records show that it is this pair's. Snapshots are 0600 in a 0700 directory.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/model/file_config_model.h"
#include "agent/persistence/paths.h"

namespace corvane::agent::persistence {

using GroupSnapshot = std::map<std::string, model::FileConfigModel>;

std::string FileSnapshotPath(const DataDir& dir, const model::FileConfigModel& file);
std::string GroupSnapshotPath(const DataDir& dir, const std::string& ns, const std::string& group);

// The exact snapshot texts (no trailing line break).
std::string FileSnapshotJson(const model::FileConfigModel& file);
std::string GroupSnapshotJson(const GroupSnapshot& snapshot);

// Snapshots are replaced atomically (temporary file, fsync, rename); a name
// that would lead out of the data directory is refused and logged.
//
// Writes the whole record (content in GBK for GBK files).
void ModifyFileSnapshot(const DataDir& dir, const model::FileConfigModel& cur_file_snapshot);
// What a file snapshot says: there is none, here it is, or it exists but
// cannot be read (then nothing is known about the local file; logged).
struct FileSnapshotRead {
  enum State { kMissing, kFound, kUnreadable } state = kMissing;
  model::FileConfigModel record;  // what could be decoded
};
// Only Namespace, Group and FileName of the argument locate the snapshot.
FileSnapshotRead LoadFileSnapshot(const DataDir& dir, const model::FileConfigModel& file_model);
// LoadFileSnapshot's record: an unreadable snapshot gives an empty record; a
// value of the wrong type leaves that field empty.
model::FileConfigModel GetOldFileSnapshot(const DataDir& dir, const model::FileConfigModel& file_model);
void RemoveFileSnapshot(const DataDir& dir, const model::FileConfigModel& file_model);

void ModifyGroupSnapshot(const DataDir& dir, const GroupSnapshot& cur_group_snapshot, const std::string& ns,
                         const std::string& group);
// Absent when the snapshot cannot be opened, read or decoded (each logged).
std::optional<GroupSnapshot> GetOldGroupSnapshot(const DataDir& dir, const std::string& ns, const std::string& group);

// "map[name:{...} ...]" with content hidden, for log lines.
std::string ToLogText(const GroupSnapshot& snapshot);

}  // namespace corvane::agent::persistence
