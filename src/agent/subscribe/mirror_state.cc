/*
 * Keeps one record per file key, holding the file's last known state, plus agent-wide counters,
 * all under one mutex. Each Record call creates the record on first mention through RecordLocked
 * and then overwrites its fields. A post-command result reported by path before any record holds
 * that path is parked in early_post_commands_ and attached by the next RecordApplied for that
 * path. BeginFirstWrite and EndFirstWrite count first-pass writes in flight; the callback set by
 * OnFirstPassDone runs once that count is zero, outside the lock.
 */
#include "agent/subscribe/mirror_state.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::agent::subscribe {

std::string_view FileStateName(FileState state) {
  switch (state) {
    case FileState::kInStep:
      return "in_step";
    case FileState::kPending:
      return "pending";
    case FileState::kFailing:
      return "failing";
    case FileState::kRefused:
      return "refused";
    case FileState::kNotReleased:
      return "not_released";
  }
  // Reached only for a value outside the listed enumerators.
  return "pending";
}

std::string_view PostCommandResultName(PostCommandResult result) {
  return result == PostCommandResult::kSuccess ? "success" : "failure";
}

FileRecord& MirrorState::RecordLocked(const std::string& key) {
  // try_emplace builds a record only when the key is absent, so the key field is filled just once
  // and an existing record keeps its other fields.
  auto [it, added] = files_.try_emplace(key);
  if (added) it->second.key = key;
  return it->second;
}

void MirrorState::RecordPending(const std::string& key) {
  MutexLock lock(mu_);
  RecordLocked(key);
}

void MirrorState::RecordApplied(const std::string& key, const AppliedRelease& release) {
  MutexLock lock(mu_);
  FileRecord& file = RecordLocked(key);
  file.path = release.path;
  file.version = release.version;
  file.md5 = release.md5;
  file.state = FileState::kInStep;
  file.last_applied = std::chrono::system_clock::now();
  file.last_error.clear();
  // extract removes the parked result, so it is attached to this record and then gone.
  if (auto early = early_post_commands_.extract(release.path)) file.last_post_command = early.mapped();
  ++counters_.releases_applied;
  counters_.last_applied = file.last_applied;
}

void MirrorState::RecordUnchanged(const std::string& key, const AppliedRelease& release) {
  MutexLock lock(mu_);
  FileRecord& file = RecordLocked(key);
  file.path = release.path;
  // A version of 0 keeps the recorded one; unlike RecordApplied this leaves last_applied and the
  // counters alone.
  if (release.version != 0) file.version = release.version;
  file.md5 = release.md5;
  file.state = FileState::kInStep;
  file.last_error.clear();
}

void MirrorState::NoteRepair() {
  MutexLock lock(mu_);
  ++counters_.repairs;
}

std::uint64_t MirrorState::VersionOf(const std::string& key) const {
  MutexLock lock(mu_);
  const auto it = files_.find(key);
  // An unknown key reads 0, the same value RecordNotReleased leaves on a file.
  return it == files_.end() ? 0 : it->second.version;
}

void MirrorState::RecordFailure(const std::string& key, std::string_view reason, const std::string& cause) {
  MutexLock lock(mu_);
  FileRecord& file = RecordLocked(key);
  file.state = FileState::kFailing;
  file.last_error = cause;
  // The map starts a reason's counter at zero the first time that reason is seen.
  ++counters_.release_failures[std::string(reason)];
}

void MirrorState::RecordRefused(const std::string& key, const std::string& cause) {
  MutexLock lock(mu_);
  FileRecord& file = RecordLocked(key);
  file.state = FileState::kRefused;
  file.last_error = cause;
  ++counters_.check_refusals;
}

void MirrorState::RecordNotReleased(const std::string& key) {
  MutexLock lock(mu_);
  FileRecord& file = RecordLocked(key);
  file.state = FileState::kNotReleased;
  file.version = 0;
  file.md5.clear();
  file.last_error.clear();
}

void MirrorState::CountPostCommandLocked(PostCommandResult result, double seconds) {
  ++counters_.post_command_runs[std::string(PostCommandResultName(result))];
  ++counters_.post_command_count;
  counters_.post_command_seconds += seconds;
  // The buckets are cumulative: with bounds 0.1, 1 and 10, a 0.5 s run adds to the 1 and 10
  // buckets.
  for (std::size_t i = 0; i < kPostCommandBuckets.size(); ++i) {
    if (seconds <= kPostCommandBuckets[i]) ++counters_.post_command_buckets[i];
  }
}

void MirrorState::RecordPostCommand(const std::string& key, PostCommandResult result, double seconds) {
  MutexLock lock(mu_);
  RecordLocked(key).last_post_command = result;
  CountPostCommandLocked(result, seconds);
}

void MirrorState::RecordPostCommandAt(const std::string& path, PostCommandResult result, double seconds) {
  MutexLock lock(mu_);
  bool claimed = false;
  // Every record with this path takes the result, but the run is counted once.
  for (auto& [key, file] : files_) {
    if (file.path != path) continue;
    file.last_post_command = result;
    claimed = true;
  }
  // A later unclaimed result for the same path overwrites the parked one.
  if (!claimed) early_post_commands_[path] = result;
  CountPostCommandLocked(result, seconds);
}

void MirrorState::Forget(const std::string& key) {
  MutexLock lock(mu_);
  // Drops any result parked under this file's path before the record goes.
  if (auto it = files_.find(key); it != files_.end()) early_post_commands_.erase(it->second.path);
  files_.erase(key);
}

void MirrorState::ForgetGroup(const std::string& group_key) {
  MutexLock lock(mu_);
  // A group's file keys start with the group key and '#'. lower_bound lands on the first such key
  // and the walk stops at the first key without the prefix, so forgetting "a" removes "a#x" but
  // not "ab#x".
  const std::string prefix = group_key + "#";
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);) {
    it = files_.erase(it);
  }
}

std::vector<FileRecord> MirrorState::Files() const {
  MutexLock lock(mu_);
  std::vector<FileRecord> out;
  out.reserve(files_.size());
  for (const auto& [key, file] : files_) out.push_back(file);
  return out;
}

MirrorCounters MirrorState::Counters() const {
  MutexLock lock(mu_);
  return counters_;
}

void MirrorState::NoteWrite(bool ok, const std::string& what) {
  MutexLock lock(mu_);
  if (ok) {
    ++written_;
  } else {
    last_error_ = "writing " + what + " failed";
  }
}

void MirrorState::BeginFirstWrite() {
  MutexLock lock(mu_);
  ++first_writes_;
}

void MirrorState::EndFirstWrite() {
  // Filled under the lock and run after it is released, so the callback never runs with mu_ held.
  std::function<void()> run;
  {
    MutexLock lock(mu_);
    --first_writes_;
    MaybeFinishLocked(run);
  }
  if (run) run();
}

void MirrorState::OnFirstPassDone(std::function<void()> done) {
  {
    MutexLock lock(mu_);
    on_first_pass_ = std::move(done);
    // Cleared after the move so that done holds a callback only if MaybeFinishLocked hands one
    // back. With no first write in flight, that happens at once.
    done = nullptr;
    MaybeFinishLocked(done);
  }
  if (done) done();
}

void MirrorState::MaybeFinishLocked(std::function<void()>& run) {
  // exchange clears the stored callback, so it runs at most once.
  if (first_writes_ == 0 && on_first_pass_) run = std::exchange(on_first_pass_, nullptr);
}

std::string MirrorState::StatusText() const {
  MutexLock lock(mu_);
  int in_step = 0;
  std::map<FileState, std::vector<const FileRecord*>> astray;
  for (const auto& [key, file] : files_) {
    if (file.state == FileState::kInStep) {
      ++in_step;
    } else {
      astray[file.state].push_back(&file);
    }
  }
  // All in step: the short form. Otherwise the files that are not are named
  // by state, with the cause where there is one, so a glance at the service
  // manager shows which file needs a look and why.
  std::string text;
  if (astray.empty()) {
    // The short form counts successful writes from NoteWrite, not the records in step.
    text = fmt::format("{} files mirrored", written_);
  } else {
    text = fmt::format("{} in step", in_step);
    // Fixed order. Example: "3 in step, 1 not released: g#a; 2 failing: g#b (cause), g#c".
    for (FileState state : {FileState::kNotReleased, FileState::kFailing, FileState::kRefused, FileState::kPending}) {
      auto it = astray.find(state);
      if (it == astray.end()) continue;
      const std::string_view name = state == FileState::kNotReleased ? "not released" : FileStateName(state);
      text += fmt::format("{} {} {}:", state == FileState::kNotReleased ? "," : ";", it->second.size(), name);
      const char* separator = " ";
      for (const FileRecord* file : it->second) {
        text += separator + file->key;
        if (!file->last_error.empty()) text += " (" + file->last_error + ")";
        separator = ", ";
      }
    }
  }
  // Appended in both forms. NoteWrite sets it only on failure, so the latest failure stays in the
  // text after later writes succeed.
  if (!last_error_.empty()) text += "; last error: " + last_error_;
  return text;
}

}  // namespace corvane::agent::subscribe
