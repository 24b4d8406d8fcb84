#include "agent/subscribe/mirror_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace corvane::agent::subscribe {

void MirrorState::NoteWrite(bool ok, const std::string& what, const std::string& cause) {
  MutexLock lock(mu_);
  if (ok) {
    ++written_;
    in_step_.insert(what);
    not_released_.erase(what);
    failing_.erase(what);
  } else {
    last_error_ = "writing " + what + " failed";
    in_step_.erase(what);
    failing_[what] = cause.empty() ? "not written" : cause;
  }
}

void MirrorState::NoteNotReleased(const std::string& what) {
  MutexLock lock(mu_);
  in_step_.erase(what);
  failing_.erase(what);
  not_released_.insert(what);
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
  std::string text;
  if (not_released_.empty() && failing_.empty()) {
    text = fmt::format("{} files mirrored", written_);
  } else {
    text = fmt::format("{} in step", in_step_.size());
    if (!not_released_.empty()) {
      text += fmt::format(", {} not released: {}", not_released_.size(), fmt::join(not_released_, ", "));
    }
    if (!failing_.empty()) {
      text += fmt::format("; {} failing:", failing_.size());
      const char* separator = " ";
      for (const auto& [file, why] : failing_) {
        text += fmt::format("{}{} ({})", separator, file, why);
        separator = ", ";
      }
    }
  }
  if (!last_error_.empty()) text += "; last error: " + last_error_;
  return text;
}

}  // namespace corvane::agent::subscribe
