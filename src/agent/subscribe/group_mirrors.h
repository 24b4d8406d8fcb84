// Group mode: the listed groups, each written whole and kept in step with
// its file list (files that change are rewritten, files that leave are deleted).
//
//   GroupMirrors groups(state, rules, {});
//   groups.Bind(source);                        // the mode's configuration source
//   groups.Follow(keys, Pass::kStartUp);        // first pass written, changes followed
//   groups.Unfollow(gone);                      // changes no longer applied; local files stay
//   groups.Bind(rebuilt); groups.Refollow();    // new context: only what differs is rewritten
//
// Not thread-safe: one owner calls these one at a time. Passes run on the
// caller (the first) and, for later ones, in the group's turn on the executor
// once the pulls a change started have all answered (no thread waits for them).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "agent/model/keys.h"
#include "agent/persistence/local_rules.h"
#include "agent/subscribe/config_source.h"
#include "agent/subscribe/followed_mirrors.h"
#include "agent/subscribe/mirror_state.h"
#include "corvane/base/backoff.h"

namespace corvane::agent::subscribe {

// The start-up pass writes every listed file; a change pass rewrites only
// what differs from the group's snapshot.
enum class Pass { kStartUp, kChange };

class GroupMirror;

class GroupMirrors {
 public:
  // `retry`: the schedule on which a pass that left files unwritten runs again.
  // `rules`: the policy and options every write and delete uses; they outlive the mirrors.
  GroupMirrors(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry);
  ~GroupMirrors();
  GroupMirrors(const GroupMirrors&) = delete;
  GroupMirrors& operator=(const GroupMirrors&) = delete;

  // Fetches go to `source` from now on; after a change of source call Refollow.
  void Bind(ConfigSource* source);
  // Starts following `keys` with a first pass of kind `pass` (followed ones are left alone).
  void Follow(const std::vector<model::GroupKey>& keys, Pass pass);
  // Stops following: no callback or retry of theirs runs once this returns.
  void Unfollow(const std::vector<model::GroupKey>& keys);
  // Follows every followed group again on the bound source, as a change pass.
  void Refollow();
  void Stop();
  // Queues a drift check of every followed group's files (see drift_repair.h) between its passes.
  void Repair();

  [[nodiscard]] std::vector<model::GroupKey> Followed() const;

 private:
  struct Binding;

  MirrorState& state_;
  persistence::LocalRules& rules_;
  const BackOffOptions retry_;
  ConfigSource* source_ = nullptr;
  FollowedMirrors<model::GroupKey, GroupMirror, Binding> mirrors_;
};

}  // namespace corvane::agent::subscribe
