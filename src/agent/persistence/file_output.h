// Putting a configuration file's content on the local disk.
//
// OutPutFileContent writes the content to Persistent.Path + "/" + FileName (in
// UTF-8 or GBK) through a staging file in the data directory, replaces the
// target atomically, starts the post command in the background and returns the
// MD5 of what landed on disk. A failed write leaves the previous file untouched
// and no staging file behind; its error tells whether the file's check refused
// the content.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/model/file_config_model.h"
#include "agent/persistence/local_rules.h"
#include "agent/persistence/staged_file.h"
#include "common/safe_dir.h"
#include "corvane/base/result.h"

namespace corvane::agent::persistence {

// `rules`: the policy the write must pass and the file's local options.
Result<std::string, WriteError> OutPutFileContent(LocalRules& rules, const model::FileConfigModel& config_file);

// Writes `content` (converted to GBK when `encoding` says so) to a fresh staging file in `data`.
Status createFile(const DataDir& data, const std::string& staging_path, std::string_view content,
                  const std::string& encoding);

// "<pid>-<n>": unique among this process's writes and those of any other process.
std::string UniqueWriteSuffix();

// A staging path in the data directory that no other write of this process or another uses.
std::string NewStagingPath(const DataDir& dir);

// Replaces `target` by `staging` atomically; a target that is a directory receives the file inside it.
// Missing directories on the way are made; the way is resolved as OpenParentDir does (links
// only on the safe-transition rule), and a link at the target is replaced, never written through.
Status MoveIntoPlace(logger::Logger& log, const std::string& staging, const std::string& target);
// The same into a target directory resolved already.
Status MoveIntoPlaceAt(logger::Logger& log, const std::string& staging, const ParentDir& destination);

enum class WriteOutcome {
  kWritten,   // the record holds the MD5 of what landed
  kFailed,    // for want of a path or the disk: worth trying again
  kRejected,  // the file's check refused the content: only a new release can change that
};

// OutPutFileContent with its failure logged; `cause`, when given, receives the failure's text.
WriteOutcome WriteRecord(LocalRules& rules, model::FileConfigModel& record, std::string* cause = nullptr);

// WriteRecord without waiting for the file's check. A file without a check is
// written before this returns and `done` is told at once. With one, the check
// runs on the command reaper; when it has ended, `resume` is handed the rest of
// the write (move into place, post command, MD5, then `done`) to run where the
// caller's work on the file runs, e.g. the file's queue. Called from the
// reaper's thread, `resume` must only queue. A rest it drops (its queue is
// closed) removes the staged file and tells nobody.
struct StagedWrite;
using Resume = std::function<void(std::function<void()> rest)>;
using WriteDone = std::function<void(WriteOutcome outcome, model::FileConfigModel record, std::string cause)>;
void WriteRecordAsync(LocalRules& rules, model::FileConfigModel record, Resume resume, WriteDone done);

// Removes staging and snapshot temporary files that writes of a process no
// longer running left in the data directory (a kill or power loss mid-write).
void RemoveLeftoverStagingFiles(const DataDir& dir);

bool Exists(const std::string& path);

// Deletes a local file and logs the outcome; an empty path does nothing. A link
// is removed itself; a link on the way that is not safe to follow refuses the delete.
// For the agent's own files (snapshots); a released file's local copy goes
// through RemoveReleasedFile.
void RemoveFile(logger::Logger& log, const std::string& save_file_path);
// RemoveFile for the local copy of a release, once the local policy allows it.
void RemoveReleasedFile(LocalRules& rules, const std::string& save_file_path);

// 32 lower-case hex digits.
Result<std::string> GetFileMD5(const std::string& file_path);

}  // namespace corvane::agent::persistence
