#include "agent/subscribe/mirror_state.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::agent::subscribe {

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
