// What the agent knows about its mirroring: one record per mirrored file, the
// counters behind its metrics, and the text it hands the service manager. The
// agent owns one; its mirrors, checks and post commands report to it, and the
// metrics, health and status pages read it.
//
//   MirrorState state;
//   state.BeginFirstWrite();  ...  state.EndFirstWrite();   // around each first-pass write
//   state.OnFirstPassDone([] { notifier.Notify("READY=1"); });   // after every subscription started
//
//   state.RecordPending("ns#g#a.conf");                           // listed, no release applied yet
//   state.RecordApplied("ns#g#a.conf", {.path = "/etc/a.conf", .version = 7, .md5 = md5});
//   state.RecordFailure("ns#g#a.conf", "write", "permission denied");
//   state.RecordRefused("ns#g#a.conf", "check command exited with status 1");
//   state.RecordNotReleased("ns#g#a.conf");
//   state.RecordPostCommand("ns#g#a.conf", PostCommandResult::kSuccess, 0.2);
//   for (const FileRecord& file : state.Files()) ...
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::subscribe {

// Where a mirrored file stands.
enum class FileState {
  kInStep,       // the local copy is the latest release
  kPending,      // listed, but nothing applied yet (first fetch or write under way, or retried)
  kFailing,      // the latest release could not be fetched or written
  kRefused,      // the file's check or a policy refused the latest release
  kNotReleased,  // listed, but the centre has no release of it
};
inline constexpr std::array<FileState, 5> kFileStates = {FileState::kInStep, FileState::kPending, FileState::kFailing,
                                                         FileState::kRefused, FileState::kNotReleased};
// "in_step", "pending", "failing", "refused", "not_released".
std::string_view FileStateName(FileState state);

enum class PostCommandResult { kSuccess, kFailure };
// "success", "failure".
std::string_view PostCommandResultName(PostCommandResult result);

// What was written for a file.
struct AppliedRelease {
  std::string path;           // the local copy
  std::uint64_t version = 0;  // 0: the centre did not say
  std::string md5;            // of the local copy
};

struct FileRecord {
  std::string key = {};  // "namespace#group#file"
  std::string path = {};
  std::uint64_t version = 0;
  std::string md5 = {};
  FileState state = FileState::kPending;
  std::optional<std::chrono::system_clock::time_point> last_applied = {};
  std::optional<PostCommandResult> last_post_command = {};
  std::string last_error = {};  // why the latest release is not on disk; empty when it is
};

// Upper bounds, in seconds, of the post-command duration histogram's buckets (+Inf is implied).
inline constexpr std::array<double, 10> kPostCommandBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

struct MirrorCounters {
  std::uint64_t releases_applied = 0;
  std::map<std::string, std::uint64_t> release_failures;                         // by reason
  std::map<std::string, std::uint64_t> post_command_runs;                        // by result name
  std::array<std::uint64_t, kPostCommandBuckets.size()> post_command_buckets{};  // cumulative counts
  std::uint64_t post_command_count = 0;
  double post_command_seconds = 0;
  std::uint64_t check_refusals = 0;
  std::uint64_t repairs = 0;  // local copies written again because they drifted from their snapshot
  std::optional<std::chrono::system_clock::time_point> last_applied;
};

class MirrorState {
 public:
  // --- per-file records; `key` is "namespace#group#file" ---

  // Listed and waiting for its first release (a record already there is kept).
  void RecordPending(const std::string& key) EXCLUDES(mu_);
  // The release is on disk. Clears the file's error.
  void RecordApplied(const std::string& key, const AppliedRelease& release) EXCLUDES(mu_);
  // The release was already on disk (a restart or reload found it unchanged): in step, not counted as applied.
  void RecordUnchanged(const std::string& key, const AppliedRelease& release) EXCLUDES(mu_);
  // The latest release could not be applied. `reason` is a short, fixed label
  // for the metrics ("fetch", "write", ...); `cause` the full text for people.
  void RecordFailure(const std::string& key, std::string_view reason, const std::string& cause) EXCLUDES(mu_);
  // The file's check, or a policy, refused the latest release; the old copy stays.
  void RecordRefused(const std::string& key, const std::string& cause) EXCLUDES(mu_);
  // The centre has no release of the file (its local copy, if any, was deleted).
  void RecordNotReleased(const std::string& key) EXCLUDES(mu_);
  // A post command of the file ended after `seconds`.
  void RecordPostCommand(const std::string& key, PostCommandResult result, double seconds) EXCLUDES(mu_);
  // The same, for the file whose local copy is `path` (post commands know only
  // their target); a path no record names is counted without a record.
  void RecordPostCommandAt(const std::string& path, PostCommandResult result, double seconds) EXCLUDES(mu_);
  // A drifted local copy was written again from its snapshot.
  void NoteRepair() EXCLUDES(mu_);
  // No longer mirrored: the record goes (counters stay).
  void Forget(const std::string& key) EXCLUDES(mu_);
  // Forgets every file of the group "namespace#group".
  void ForgetGroup(const std::string& group_key) EXCLUDES(mu_);

  [[nodiscard]] std::vector<FileRecord> Files() const EXCLUDES(mu_);
  // The version of the file's release last put or found on disk; 0 when not known.
  [[nodiscard]] std::uint64_t VersionOf(const std::string& key) const EXCLUDES(mu_);
  [[nodiscard]] MirrorCounters Counters() const EXCLUDES(mu_);

  // --- the service manager's view ---

  // Every write of a file, first pass or change.
  void NoteWrite(bool ok, const std::string& what) EXCLUDES(mu_);

  // A first-pass write queued or under way; its end must follow.
  void BeginFirstWrite() EXCLUDES(mu_);
  void EndFirstWrite() EXCLUDES(mu_);
  // Runs `done` once no first-pass write is left (at once when none is);
  // called after every subscription has queued its first pass.
  void OnFirstPassDone(std::function<void()> done) EXCLUDES(mu_);

  // "N files mirrored" while every file is in step, else "N in step, M not
  // released: ns#g#x, ...; K failing: ns#g#y (cause)" (then refused and
  // pending files alike); after a failure "; last error: ...".
  [[nodiscard]] std::string StatusText() const EXCLUDES(mu_);

 private:
  void MaybeFinishLocked(std::function<void()>& run) REQUIRES(mu_);
  FileRecord& RecordLocked(const std::string& key) REQUIRES(mu_);
  void CountPostCommandLocked(PostCommandResult result, double seconds) REQUIRES(mu_);

  mutable Mutex mu_;
  int written_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
  int first_writes_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_first_pass_ GUARDED_BY(mu_);
  std::map<std::string, FileRecord> files_ GUARDED_BY(mu_);
  MirrorCounters counters_ GUARDED_BY(mu_);
  // Post commands start while a write is still being recorded: a quick one may end first.
  std::map<std::string, PostCommandResult> early_post_commands_ GUARDED_BY(mu_);  // by path
};

}  // namespace corvane::agent::subscribe
