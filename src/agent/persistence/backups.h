// Copies of replaced files, kept beside them when a file's options ask for
// them (config.fileOptions: backup: N).
//
//   if (auto st = KeepBackup(log, destination, options.Backup, replaced_version); !st.ok()) ...;   // before the rename
//
// The copy is "<name>.corvane-bak.<version>" (the replaced release's version,
// or "unversioned-<seconds>" when the agent does not know it), mode 0600,
// made and rotated through the target's directory descriptor only, so a link
// planted there is replaced, never written through. Of the copies only the N
// newest stay.
#pragma once

#include <cstdint>
#include <string>

#include "agent/logger/logger.h"
#include "common/safe_dir.h"
#include "corvane/base/result.h"

namespace corvane::agent::persistence {

inline constexpr const char* kBackupMarker = ".corvane-bak.";

// Keeps a copy of the regular file `target.name` (if there is one) and removes
// the copies beyond `keep`; `keep` 0 does nothing.
Status KeepBackup(logger::Logger& log, const ParentDir& target, unsigned keep, std::uint64_t replaced_version);

}  // namespace corvane::agent::persistence
