// One write of a mirrored file with its outcome recorded in the mirror state,
// the way both modes record it.
//
//   const auto outcome = WriteNoted(state, rules, record);   // applied, refused or failing
#pragma once

#include <string>

#include "agent/model/file_config_model.h"
#include "agent/persistence/file_output.h"
#include "agent/subscribe/mirror_state.h"

namespace corvane::agent::subscribe {

struct NotedWriteOptions {
  // Why the release could not be fetched: when the write then fails, the fetch is its cause.
  std::string fetch_failure = {};
  // Write the file snapshot once the file is on disk, before the state calls it applied.
  bool file_snapshot = false;
};

// Writes `record` (its MD5 set on success) and records the outcome under its
// key: applied with its version, refused by its check, or failing with why.
// The version on disk before it names the backup of the replaced file.
persistence::WriteOutcome WriteNoted(MirrorState& state, persistence::LocalRules& rules, model::FileConfigModel& record,
                                     const NotedWriteOptions& options = {});

// Records the outcome of a write that has ended (WriteNoted's second half, for
// writes that finish later): `record` as written, `cause` why it was not.
void NoteWriteOutcome(const persistence::DataDir& data, MirrorState& state, const model::FileConfigModel& record,
                      persistence::WriteOutcome outcome, std::string cause, const NotedWriteOptions& options = {});

}  // namespace corvane::agent::subscribe
