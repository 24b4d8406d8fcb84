// FileConfigModel: the agent's record of one written file, and the unit of its snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/persistent.h"

namespace corvane::agent::model {

struct FileConfigModel {
  std::string Namespace;
  std::string Group;
  std::string FileName;  // may contain "/" for sub-directories
  corvane::Persistent Persistent;
  std::string Content;  // as received from the centre (UTF-8)
  std::string FileMd5;  // 32 lower-case hex digits of the local file; empty until written
  // The release came encrypted: a new local file is made 0600. Not part of the snapshots.
  bool Encrypted = false;
  // The release's version, and that of the release on disk before this write
  // (names its backup); 0: not known. Not part of the snapshots.
  std::uint64_t Version = 0;
  std::uint64_t ReplacedVersion = 0;

  bool operator==(const FileConfigModel&) const = default;
};

// Whether a namespace, group or file name stays below the directory it is
// joined to: not empty, no leading "/" and no ".." component. Sub-directories
// ("conf/db.ini") are fine.
bool IsContainedName(std::string_view name);

// Where the file lives on this host: Persistent.Path + "/" + FileName.
std::string LocalPath(const FileConfigModel& model);
// The file's key as logs and the mirror state name it: "ns#group#file".
std::string KeyText(const FileConfigModel& model);

// "{Namespace:ns Group:g FileName:f Persistent:{Encoding: Path:/x PostCmd:} Content: FileMd5:}".
// Content is always shown empty: file content never reaches a log.
std::string ToLogText(const FileConfigModel& model);

}  // namespace corvane::agent::model
