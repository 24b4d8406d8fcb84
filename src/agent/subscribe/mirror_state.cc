#include "agent/subscribe/mirror_state.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::agent::subscribe {

MirrorState& MirrorState::Process() {
  static MirrorState* const state = new MirrorState();  // used by tasks that run until the process exits
  return *state;
}

void MirrorState::List(const std::vector<std::string>& files, const std::vector<std::string>& groups) {
  MutexLock lock(mu_);
  files_.insert(files.begin(), files.end());
  groups_.insert(groups.begin(), groups.end());
}

void MirrorState::Unlist(const std::vector<std::string>& files, const std::vector<std::string>& groups) {
  MutexLock lock(mu_);
  for (const auto& file : files) files_.erase(file);
  for (const auto& group : groups) groups_.erase(group);
}

bool MirrorState::FileListed(const std::string& key) const {
  MutexLock lock(mu_);
  return files_.count(key) > 0;
}

bool MirrorState::GroupListed(const std::string& key) const {
  MutexLock lock(mu_);
  return groups_.count(key) > 0;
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
    done = nullptr;
    MaybeFinishLocked(done);
  }
  if (done) done();
}

void MirrorState::MaybeFinishLocked(std::function<void()>& run) {
  if (first_writes_ == 0 && on_first_pass_) run = std::exchange(on_first_pass_, nullptr);
}

std::string MirrorState::StatusText() const {
  MutexLock lock(mu_);
  std::string text = fmt::format("{} files mirrored", written_);
  if (!last_error_.empty()) text += "; last error: " + last_error_;
  return text;
}

}  // namespace corvane::agent::subscribe
