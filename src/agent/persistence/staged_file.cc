/*
 * Applies the per-file local options to a staging file before it may replace its target:
 * ownership, then mode, then an optional check command. PrepareStagedFile does all three at once.
 * PrepareStagedFileUnchecked applies ownership and mode and returns the check, which StartCheck
 * runs through the shared ChildReaper and reports through a callback. Every failure goes through
 * Refuse, which removes the staging file, logs the failure, and marks in the WriteError whether
 * the check itself rejected the content. FileOptions keeps the option map as an immutable shared
 * snapshot behind a mutex, so a reader keeps one consistent map while Set swaps in a new one.
 */
#include "agent/persistence/staged_file.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent/command/command.h"
#include "agent/logger/logger.h"
#include "common/sys_error.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::persistence {
namespace {

// Only a whole string of decimal digits is accepted: "1000" gives 1000, while "", "-1", "+1",
// "12a" or a value too large for unsigned give nullopt, and that text is then looked up as a name.
std::optional<unsigned> Numeric(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<uid_t> ResolveUser(const std::string& name) {
  // A numeric owner is used as a uid without checking that such a user exists.
  if (auto id = Numeric(name)) return static_cast<uid_t>(*id);
  // An entry that does not fit this 16384-byte buffer makes getpwnam_r fail with ERANGE, which is
  // reported as an error.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // found stays null both on an error (rc set) and when no such user exists (rc 0); the two
  // messages tell these cases apart.
  if (found == nullptr) return Fail(rc != 0 ? SysError("getpwnam", name, rc) : Error("no user named " + name));
  return found->pw_uid;
}

Result<gid_t> ResolveGroup(const std::string& name) {
  if (auto id = Numeric(name)) return static_cast<gid_t>(*id);
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) return Fail(rc != 0 ? SysError("getgrnam", name, rc) : Error("no group named " + name));
  return found->gr_gid;
}

Status ApplyOwnership(const model::LocalFileOptions& options, const std::string& staging) {
  if (!options.Owner.empty() || !options.Group.empty()) {
    uid_t uid = static_cast<uid_t>(-1);  // -1 leaves that id as it is
    gid_t gid = static_cast<gid_t>(-1);
    if (!options.Owner.empty()) {
      auto resolved = ResolveUser(options.Owner);
      if (!resolved.ok()) return Fail(resolved.error());
      uid = *resolved;
    }
    // Both names are resolved before anything changes, so an unknown group leaves the owner
    // untouched as well.
    if (!options.Group.empty()) {
      auto resolved = ResolveGroup(options.Group);
      if (!resolved.ok()) return Fail(resolved.error());
      gid = *resolved;
    }
    if (::chown(staging.c_str(), uid, gid) != 0) return Fail(SysError("chown", staging, errno));
  }
  // After chown, which may clear set-id bits.
  if (!options.Mode.empty()) {
    const auto mode = model::ParseFileMode(options.Mode);
    // A mode that does not parse still fails the write, even though ownership was already changed
    // on the staging file.
    if (!mode) return Fail(fmt::format("mode {} is not an octal permission", options.Mode));
    if (::chmod(staging.c_str(), static_cast<mode_t>(*mode)) != 0) return Fail(SysError("chmod", staging, errno));
  }
  return Ok();
}

std::chrono::milliseconds TimeoutOf(const model::LocalFileOptions* options) {
  // No options, an empty timeout, or one that ParseCommandTimeout rejects all fall back to
  // DefaultCmdTimeout.
  if (options == nullptr || options->CommandTimeout.empty()) return command::DefaultCmdTimeout();
  return model::ParseCommandTimeout(options->CommandTimeout).value_or(command::DefaultCmdTimeout());
}

struct CheckRun {
  std::string text;
  command::ShellExtras extras;
  command::CommandOptions options;
};

CheckRun CheckOf(logger::Logger& log, const model::FileConfigModel& file, const std::string& check_cmd,
                 const std::string& staging, const std::string& target, std::chrono::milliseconds timeout) {
  log.Infof("exec checkCmd {} on {} for {}", check_cmd, staging, target);
  // The check gets the same variables a post command gets, plus kStagedFileVariable. The staging
  // path also arrives as the second of its extra arguments.
  std::vector<std::string> env = CommandEnvironment(file, target);
  env.push_back(fmt::format("{}={}", kStagedFileVariable, staging));
  return {check_cmd,
          {.args = {"checkCmd", staging}, .env = std::move(env)},
          {.timeout = timeout, .kind = command::CommandKind::kCheck}};
}

Status CheckVerdict(logger::Logger& log, const std::string& target, const command::ShellOutcome& outcome) {
  // Any failure recorded in the outcome rejects the content, and both output streams go into the
  // error text.
  if (outcome.failure) {
    return Fail(fmt::format("checkCmd failed with error: {}\n stdout: {}\n stderr: {}", *outcome.failure, outcome.out,
                            outcome.err));
  }
  log.Infof("checkCmd passed for {}.\nstdout: {} \nstderr: {}", target, outcome.out, outcome.err);
  return Ok();
}

Status RunCheck(logger::Logger& log, const model::FileConfigModel& file, const std::string& check_cmd,
                const std::string& staging, const std::string& target, std::chrono::milliseconds timeout) {
  const CheckRun run = CheckOf(log, file, check_cmd, staging, target, timeout);
  return CheckVerdict(log, target, command::RunShell(log, run.text, run.extras, run.options));
}

// The staging file is removed first, so the target is never replaced. rejected is true only when a
// check ran and failed, not when ownership or mode could not be set.
Result<void, WriteError> Refuse(logger::Logger& log, const std::string& staging, const std::string& target,
                                const Error& error, bool checked) {
  ::unlink(staging.c_str());
  log.ErrorfWithErr(error, "{} is left as it was, the release is not applied:", target);
  return Fail(WriteError(error, /*rejected=*/checked));
}

}  // namespace

// Version 0 gives an empty CORVANE_VERSION. For example, version 3 of "a"#"b"#"c.conf" written to
// /etc/c.conf gives CORVANE_FILE=/etc/c.conf, CORVANE_KEY=a#b#c.conf and CORVANE_VERSION=3.
std::vector<std::string> CommandEnvironment(const model::FileConfigModel& file, const std::string& target) {
  // A deleted release runs no command: "updated" is the only event there is.
  return {"CORVANE_FILE=" + target, fmt::format("CORVANE_KEY={}#{}#{}", file.Namespace, file.Group, file.FileName),
          "CORVANE_VERSION=" + (file.Version == 0 ? std::string() : std::to_string(file.Version)),
          "CORVANE_EVENT=updated"};
}

void FileOptions::Set(model::LocalFileOptionsMap options) {
  // The new map is built outside the lock. Anyone still holding the previous pointer keeps that
  // map alive until they drop it.
  auto fresh = std::make_shared<const model::LocalFileOptionsMap>(std::move(options));
  MutexLock lock(mu_);
  options_ = std::move(fresh);
}

std::shared_ptr<const model::LocalFileOptionsMap> FileOptions::Get() const {
  MutexLock lock(mu_);
  // Copying the shared_ptr under the lock is all a reader needs; the map it points to is never
  // changed.
  return options_;
}

unsigned FileOptions::BackupsFor(const model::FileConfigModel& file) const {
  const auto all = Get();
  const model::LocalFileOptions* options = model::FindFileOptions(*all, file.Namespace, file.Group, file.FileName);
  // A file without options keeps no backups.
  return options == nullptr ? 0 : options->Backup;
}

std::chrono::milliseconds FileOptions::CommandTimeoutFor(const model::FileConfigModel& file) const {
  const auto all = Get();
  return TimeoutOf(model::FindFileOptions(*all, file.Namespace, file.Group, file.FileName));
}

Result<void, WriteError> PrepareStagedFile(logger::Logger& log, const FileOptions& file_options,
                                           const model::FileConfigModel& file, const std::string& staging) {
  const auto all = file_options.Get();
  const model::LocalFileOptions* options = model::FindFileOptions(*all, file.Namespace, file.Group, file.FileName);
  // Without options there is nothing to apply and no check, so the staging file is used as
  // written.
  if (options == nullptr) return {};
  const std::string target = model::LocalPath(file);
  Status st = ApplyOwnership(*options, staging);
  // The check runs only after ownership and mode succeeded, so checked tells Refuse whether a
  // failure came from the check.
  const bool checked = st.ok() && !options->CheckCmd.empty();
  if (checked) st = RunCheck(log, file, options->CheckCmd, staging, target, TimeoutOf(options));
  if (st.ok()) return {};
  return Refuse(log, staging, target, st.error(), checked);
}

Result<std::optional<StagedCheck>, WriteError> PrepareStagedFileUnchecked(logger::Logger& log,
                                                                          const FileOptions& file_options,
                                                                          const model::FileConfigModel& file,
                                                                          const std::string& staging) {
  const auto all = file_options.Get();
  const model::LocalFileOptions* options = model::FindFileOptions(*all, file.Namespace, file.Group, file.FileName);
  if (options == nullptr) return std::optional<StagedCheck>();
  if (Status st = ApplyOwnership(*options, staging); !st.ok()) {
    // Refuse always fails; only its error is carried over into this function's result type.
    return Fail(Refuse(log, staging, model::LocalPath(file), st.error(), /*checked=*/false).error());
  }
  if (options->CheckCmd.empty()) return std::optional<StagedCheck>();
  return std::optional<StagedCheck>(StagedCheck{options->CheckCmd, TimeoutOf(options)});
}

void StartCheck(logger::Logger& log, const model::FileConfigModel& file, const StagedCheck& check,
                const std::string& staging, std::function<void(Result<void, WriteError>)> done) {
  const std::string target = model::LocalPath(file);
  const CheckRun run = CheckOf(log, file, check.cmd, staging, target, check.timeout);
  // staging, target and done are captured by copy because the callback runs after StartCheck
  // returns. log is only referenced, so it must outlive the run.
  auto tell = [&log, staging, target, done](const command::ShellOutcome& outcome) {
    Status st = CheckVerdict(log, target, outcome);
    if (st.ok()) {
      done({});
      return;
    }
    done(Refuse(log, staging, target, st.error(), /*checked=*/true));
  };
  auto started = command::ChildReaper::Shared().Start(log, run.text, run.extras, run.options, tell);
  // done is then called here, before StartCheck returns, and the staging file is already removed.
  if (!started.ok()) {
    // No reaper to watch it: the check cannot run, which says nothing about the content.
    done(Refuse(log, staging, target, started.error(), /*checked=*/false));
  }
}

}  // namespace corvane::agent::persistence
