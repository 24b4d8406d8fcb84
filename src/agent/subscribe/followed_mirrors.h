// The bookkeeping both modes share: the mirrors followed by key, and the
// library objects fetched for each key with the slot their listener calls
// through (see mirror_slot.h).
//
//   FollowedMirrors<model::FileKey, FileMirror, Binding> mirrors;
//   mirrors.followed[key] = mirror;            // Follow
//   mirrors.Unfollow(keys);                    // slots emptied, mirrors stopped
//   mirrors.DetachAll(); mirrors.Keys();
//
// `Binding` has a `slot` (a MirrorSlot<Mirror> pointer); `Mirror` has Stop().
// Not thread-safe: the owning mode calls it one call at a time.
#pragma once

#include <map>
#include <memory>
#include <vector>

namespace corvane::agent::subscribe {

template <typename Key, typename Mirror, typename Binding>
struct FollowedMirrors {
  // Objects fetched from the bound source whose listeners could not be taken back when
  // their keys were unlisted: a key listed again reuses its object and listener.
  std::map<Key, std::shared_ptr<Binding>> bindings;
  std::map<Key, std::shared_ptr<Mirror>> followed;

  // Stops following `keys`: no listener or retry of theirs runs once this returns.
  void Unfollow(const std::vector<Key>& keys) {
    for (const auto& key : keys) {
      auto it = followed.find(key);
      if (it == followed.end()) continue;
      if (auto binding = bindings.find(key); binding != bindings.end()) binding->second->slot->Set(nullptr);
      it->second->Stop();
      followed.erase(it);
    }
  }

  // Empties every listener's slot, so nothing reaches a mirror any more.
  void DetachAll() {
    for (auto& [key, binding] : bindings) binding->slot->Set(nullptr);
  }

  [[nodiscard]] std::vector<Key> Keys() const {
    std::vector<Key> keys;
    keys.reserve(followed.size());
    for (const auto& [key, mirror] : followed) keys.push_back(key);
    return keys;
  }
};

}  // namespace corvane::agent::subscribe
