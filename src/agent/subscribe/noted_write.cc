/*
 * Writes one mirrored file and records the result in MirrorState. WriteNoted fills in the version
 * being replaced, runs the write while collecting its cause, then passes everything to
 * NoteWriteOutcome. NoteWriteOutcome first reports the write to NoteWrite, then records exactly
 * one of applied, refused or failing under the file's key.
 */
#include "agent/subscribe/noted_write.h"

#include "agent/persistence/snapshot.h"
#include "agent/subscribe/failure_cause.h"

namespace corvane::agent::subscribe {

persistence::WriteOutcome WriteNoted(MirrorState& state, persistence::LocalRules& rules, model::FileConfigModel& record,
                                     const NotedWriteOptions& options) {
  const std::string key = KeyText(record);
  // The version last recorded on disk for this key, or 0 if none is known, becomes the replaced
  // version before the write.
  record.ReplacedVersion = state.VersionOf(key);
  std::string cause;
  const persistence::WriteOutcome outcome = persistence::WriteRecord(rules, record, &cause);
  NoteWriteOutcome(rules.data(), state, record, outcome, std::move(cause), options);
  return outcome;
}

void NoteWriteOutcome(const persistence::DataDir& data, MirrorState& state, const model::FileConfigModel& record,
                      persistence::WriteOutcome outcome, std::string cause, const NotedWriteOptions& options) {
  const std::string key = KeyText(record);
  // When the write left no cause, a generic description of the outcome is used instead.
  if (cause.empty()) cause = DescribeWriteOutcome(outcome);
  state.NoteWrite(outcome == persistence::WriteOutcome::kWritten, key);
  switch (outcome) {
    case persistence::WriteOutcome::kWritten:
      // The snapshot is updated before RecordApplied, so it already names the new copy once the
      // state calls it applied.
      if (options.file_snapshot) persistence::ModifyFileSnapshot(data, record);
      state.RecordApplied(key, {.path = model::LocalPath(record), .version = record.Version, .md5 = record.FileMd5});
      break;
    case persistence::WriteOutcome::kRejected:
      state.RecordRefused(key, cause);
      break;
    case persistence::WriteOutcome::kFailed:
      // A recorded fetch failure takes precedence: the failure counts under "fetch" and the
      // write's own cause is dropped.
      if (!options.fetch_failure.empty()) {
        // Nothing to write because nothing was fetched: the fetch is the cause, not the write.
        state.RecordFailure(key, "fetch", options.fetch_failure);
      } else {
        state.RecordFailure(key, "write", cause);
      }
      break;
  }
}

}  // namespace corvane::agent::subscribe
