// Snapshots: the agent's memory of what it wrote, kept as JSON in the data directory.
//
//   file snapshot   DataPath + Namespace + "." + Group + "/" + FileName + ".FileSnapshot"
//                   one compact JSON line
//   group snapshot  DataPath + namespace + "." + group + ".GroupSnapshot" (two groups of one
//                   name in different namespaces must not share one)
//                   file name -> record, indented by four blanks, keys in byte order
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/model/file_config_model.h"

namespace corvane::agent::persistence {

using GroupSnapshot = std::map<std::string, model::FileConfigModel>;

std::string FileSnapshotPath(const model::FileConfigModel& file);
std::string GroupSnapshotPath(const std::string& ns, const std::string& group);

// The exact snapshot texts (no trailing line break).
std::string FileSnapshotJson(const model::FileConfigModel& file);
std::string GroupSnapshotJson(const GroupSnapshot& snapshot);

// Writes the whole record (content in GBK for GBK files).
void ModifyFileSnapshot(const model::FileConfigModel& cur_file_snapshot);
// Only Namespace, Group and FileName of the argument locate the snapshot. An
// unreadable snapshot gives an empty record; a value of the wrong type leaves
// that field empty.
model::FileConfigModel GetOldFileSnapshot(const model::FileConfigModel& file_model);
void RemoveFileSnapshot(const model::FileConfigModel& file_model);

void ModifyGroupSnapshot(const GroupSnapshot& cur_group_snapshot, const std::string& ns, const std::string& group);
// Absent when the snapshot cannot be opened, read or decoded (each logged).
std::optional<GroupSnapshot> GetOldGroupSnapshot(const std::string& ns, const std::string& group);

// "map[name:{...} ...]" with content hidden, for log lines.
std::string ToLogText(const GroupSnapshot& snapshot);

}  // namespace corvane::agent::persistence
