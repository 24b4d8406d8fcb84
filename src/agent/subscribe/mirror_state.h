// What the agent reports about its mirroring (for the service manager). The
// agent owns one; its mirrors note every write in it.
//
//   MirrorState state;
//   state.BeginFirstWrite();  ...  state.EndFirstWrite();   // around each first-pass write
//   state.OnFirstPassDone([] { notifier.Notify("READY=1"); });   // after every subscription started
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::subscribe {

class MirrorState {
 public:
  // Every write of a file ("ns#group#name"), first pass or change; `cause`
  // says why a failed one failed.
  void NoteWrite(bool ok, const std::string& what, const std::string& cause = {}) EXCLUDES(mu_);
  // A listed file the centre has no release of.
  void NoteNotReleased(const std::string& what) EXCLUDES(mu_);

  // A first-pass write queued or under way; its end must follow.
  void BeginFirstWrite() EXCLUDES(mu_);
  void EndFirstWrite() EXCLUDES(mu_);
  // Runs `done` once no first-pass write is left (at once when none is);
  // called after every subscription has queued its first pass.
  void OnFirstPassDone(std::function<void()> done) EXCLUDES(mu_);

  // "N files mirrored" while every file is in step, else "N in step, M not
  // released: ns#g#x, ...; K failing: ns#g#y (cause)"; after a failure "; last error: ...".
  [[nodiscard]] std::string StatusText() const EXCLUDES(mu_);

 private:
  void MaybeFinishLocked(std::function<void()>& run) REQUIRES(mu_);

  mutable Mutex mu_;
  int written_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
  std::set<std::string> in_step_ GUARDED_BY(mu_);
  std::set<std::string> not_released_ GUARDED_BY(mu_);
  std::map<std::string, std::string> failing_ GUARDED_BY(mu_);  // file -> why
  int first_writes_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_first_pass_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::subscribe
