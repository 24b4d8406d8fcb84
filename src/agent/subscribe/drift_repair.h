// Drift: a mirrored file edited or removed on this host after the agent wrote
// it. With repairInterval set, each followed file is compared with its
// snapshot every interval, and a copy whose MD5 no longer matches is written
// again from the snapshot's release (its post command runs, as after any
// write), logged as a warning and counted. A removed copy comes back 0600
// (unless its file options say otherwise): the snapshot does not tell whether
// its release was a secret.
//
//   if (auto drift = FindDrift(snapshot_record)) {
//     PrepareRepair(log, state, record, *drift);   // logs it; then write `record` like a release
//   }
#pragma once

#include <optional>
#include <string>

#include "agent/logger/logger.h"
#include "agent/model/file_config_model.h"
#include "agent/subscribe/mirror_state.h"
#include "agent/subscribe/noted_write.h"

namespace corvane::agent::subscribe {

// What is on disk instead of what `written` (a snapshot record) describes:
// the copy's MD5, or "missing"; nothing when the copy matches or the record
// names no written file.
std::optional<std::string> FindDrift(const model::FileConfigModel& written);

// Makes `record` (a snapshot record) ready to be written again and logs why.
// The caller writes it the way it writes a release (a check may run first, so
// no worker waits for it) and calls MirrorState::NoteRepair once it landed.
void PrepareRepair(logger::Logger& log, MirrorState& state, model::FileConfigModel& record, const std::string& found);

}  // namespace corvane::agent::subscribe
