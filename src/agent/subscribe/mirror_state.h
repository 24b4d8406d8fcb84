// What the agent reports about its mirroring (for the service manager), and
// which files and groups are listed right now (a re-read of the settings file
// may drop some; their changes are then no longer applied).
//
//   MirrorState& state = MirrorState::Process();
//   state.List(config.ConfigFiles, {});                       // by the subscription that follows them
//   state.BeginFirstWrite();  ...  state.EndFirstWrite();   // around each first-pass write
//   state.OnFirstPassDone([] { notifier.Notify("READY=1"); });   // after every subscription started
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::subscribe {

class MirrorState {
 public:
  static MirrorState& Process();

  // The subscriptions list what they start; a re-read of the settings unlists what it drops.
  void List(const std::vector<std::string>& files, const std::vector<std::string>& groups) EXCLUDES(mu_);
  void Unlist(const std::vector<std::string>& files, const std::vector<std::string>& groups) EXCLUDES(mu_);
  [[nodiscard]] bool FileListed(const std::string& key) const EXCLUDES(mu_);   // "ns#group#file"
  [[nodiscard]] bool GroupListed(const std::string& key) const EXCLUDES(mu_);  // "ns#group"

  // Every write of a file, first pass or change.
  void NoteWrite(bool ok, const std::string& what) EXCLUDES(mu_);

  // A first-pass write queued or under way; its end must follow.
  void BeginFirstWrite() EXCLUDES(mu_);
  void EndFirstWrite() EXCLUDES(mu_);
  // Runs `done` once no first-pass write is left (at once when none is);
  // called after every subscription has queued its first pass.
  void OnFirstPassDone(std::function<void()> done) EXCLUDES(mu_);

  // "N files mirrored" and, after a failure, "; last error: ...".
  [[nodiscard]] std::string StatusText() const EXCLUDES(mu_);

 private:
  void MaybeFinishLocked(std::function<void()>& run) REQUIRES(mu_);

  mutable Mutex mu_;
  std::set<std::string> files_ GUARDED_BY(mu_);
  std::set<std::string> groups_ GUARDED_BY(mu_);
  int written_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
  int first_writes_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_first_pass_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::subscribe
