// File-list mode: the listed files, each kept in step with the centre.
//
//   FileMirrors files(state, rules, {});
//   files.Bind(source);                         // the mode's configuration source
//   files.Follow(keys, WritePolicy::kAlways);   // fetch, write, follow every change
//   files.Unfollow(gone);                       // their changes no longer applied; local copies stay
//   files.Bind(rebuilt); files.Refollow();      // new context: refetch, rewrite only what differs
//
// Not thread-safe: one owner calls these one at a time. The mirrors' own work
// runs on the shared executor and ends with Unfollow, Stop or the destructor.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "agent/model/file_config_model.h"
#include "agent/model/keys.h"
#include "agent/persistence/local_rules.h"
#include "agent/subscribe/config_source.h"
#include "agent/subscribe/followed_mirrors.h"
#include "agent/subscribe/mirror_state.h"
#include "common/blocking_lane.h"
#include "corvane/base/backoff.h"

namespace corvane::agent::subscribe {

enum class WritePolicy {
  kAlways,       // write whatever was fetched (start-up and newly listed files)
  kIfDifferent,  // leave a local copy alone when its snapshot and disk match the release
};

class FileMirror;
template <typename Mirror>
class MirrorSlot;

class FileMirrors {
 public:
  // `retry`: the schedule of a failed write's next attempt. `rules` are the
  // policy and options every write and delete uses; they outlive the mirrors.
  FileMirrors(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry);
  ~FileMirrors();
  FileMirrors(const FileMirrors&) = delete;
  FileMirrors& operator=(const FileMirrors&) = delete;

  // Fetches go to `source` from now on. After a change of source the file
  // objects of the old one are forgotten: call Refollow.
  void Bind(ConfigSource* source);
  // Starts following `keys` (already followed ones are left as they are).
  void Follow(const std::vector<model::FileKey>& keys, WritePolicy policy);
  // Stops following: no listener or retry of theirs runs once this returns.
  void Unfollow(const std::vector<model::FileKey>& keys);
  // Follows every followed file again on the bound source, rewriting only what differs.
  void Refollow();
  // Queues a drift check of every followed file (see drift_repair.h) behind its changes.
  void Repair();
  // Unfollows everything.
  void Stop();

  [[nodiscard]] std::vector<model::FileKey> Followed() const;

 private:
  struct Binding;

  MirrorState& state_;
  persistence::LocalRules& rules_;
  const BackOffOptions retry_;
  ConfigSource* source_ = nullptr;
  // The first writes of followed files, a few at a time; declared before the
  // mirrors, which close their jobs on it when they stop.
  BlockingLane first_writes_;
  FollowedMirrors<model::FileKey, FileMirror, Binding> mirrors_;
};

// True when the file's snapshot describes this release at this place and the
// local copy is still what was written: writing it again would change nothing.
bool UnchangedOnDisk(const persistence::DataDir& data, const model::FileConfigModel& release);

}  // namespace corvane::agent::subscribe
