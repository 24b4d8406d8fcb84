// The last step before a staged file replaces its target: the operator's
// local options for that file (settings file, config.fileOptions).
//
//   persistence::FileOptions options;          // owned by the agent (see local_rules.h)
//   options.Set(config.FileOptions);            // at start-up and on a re-read
//   ...
//   if (auto st = PrepareStagedFile(log, options, record, staging); !st.ok()) return ...;   // target untouched
//   MoveIntoPlace(log, staging, target);
//
// Mode, owner and group are set on the staged file, so the target never exists
// with other ones; then the check command runs on the staged file (its path as
// $1 and in CORVANE_STAGED_FILE) under the post commands' time limit. When a
// step fails the staged file is removed, the failure is logged with the
// command's output, and the caller leaves the target and post command alone.
// A failed check is a verdict on the content: the error says so, and writing
// the same release again would only repeat it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/logger/logger.h"
#include "agent/model/agent_config.h"
#include "agent/model/file_config_model.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::persistence {

inline constexpr const char* kStagedFileVariable = "CORVANE_STAGED_FILE";

// Why a write did not land.
class WriteError {
 public:
  explicit WriteError(Error cause, bool rejected = false) : cause_(std::move(cause)), rejected_(rejected) {}
  const Error& cause() const { return cause_; }
  const std::string& message() const { return cause_.message(); }
  // The file's check refused the content: unlike a full disk, trying again cannot help.
  bool rejected() const { return rejected_; }

 private:
  Error cause_;
  bool rejected_;
};

// What a file's check and post command learn about the file through their
// environment (values there, never in the command text): CORVANE_FILE (the
// target path), CORVANE_KEY ("ns#group#file"), CORVANE_VERSION (the release's
// version; empty when the centre did not say) and CORVANE_EVENT ("updated").
std::vector<std::string> CommandEnvironment(const model::FileConfigModel& file, const std::string& target);

// The operator's options per file and per group (config.fileOptions),
// replaced whole on a re-read while writes may still use the ones before.
// Thread-safe.
class FileOptions {
 public:
  // Replaces the options every later write uses.
  void Set(model::LocalFileOptionsMap options) EXCLUDES(mu_);
  // The options now; a write keeps them for all its steps.
  [[nodiscard]] std::shared_ptr<const model::LocalFileOptionsMap> Get() const EXCLUDES(mu_);

  // How many replaced versions of the file to keep beside it: its backup option, else 0.
  [[nodiscard]] unsigned BackupsFor(const model::FileConfigModel& file) const;
  // The limit of the file's post and check commands: its commandTimeout, else the default.
  [[nodiscard]] std::chrono::milliseconds CommandTimeoutFor(const model::FileConfigModel& file) const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<const model::LocalFileOptionsMap> options_ GUARDED_BY(mu_) =
      std::make_shared<const model::LocalFileOptionsMap>();
};

// Applies the file's options to `staging`; a file without options passes as it is.
[[nodiscard]] Result<void, WriteError> PrepareStagedFile(logger::Logger& log, const FileOptions& options,
                                                         const model::FileConfigModel& file,
                                                         const std::string& staging);

// PrepareStagedFile in two steps, for a caller that must not wait for the
// check: the first applies mode, owner and group and says which check is left
// (nothing: the file has none); StartCheck runs it on the command reaper and
// tells `done` its verdict from the reaper's thread. A failed step removes the
// staged file and logs, as PrepareStagedFile does.
struct StagedCheck {
  std::string cmd;
  std::chrono::milliseconds timeout;
};
[[nodiscard]] Result<std::optional<StagedCheck>, WriteError> PrepareStagedFileUnchecked(
    logger::Logger& log, const FileOptions& options, const model::FileConfigModel& file, const std::string& staging);
// `log` must outlive the check.
void StartCheck(logger::Logger& log, const model::FileConfigModel& file, const StagedCheck& check,
                const std::string& staging, std::function<void(Result<void, WriteError>)> done);

}  // namespace corvane::agent::persistence
