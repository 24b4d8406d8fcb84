// Callbacks that can be taken back by their id, for the file and group objects.
// The owner keeps the list under its own lock; a delivery works on a copy
// (so a callback may register another) and skips a callback taken back after
// the copy was made.
//
//   RemovableListeners<OnConfigFileChange> listeners;      // GUARDED_BY the owner's lock
//   const auto id = listeners.Add(callback);
//   auto copy = listeners.Copy();                          // under the lock
//   RemovableListeners<OnConfigFileChange>::Deliver(copy, event);   // outside it
//   listeners.Remove(id);                                  // false: not (or no longer) here
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "corvane/config_file.h"

namespace corvane::configuration {

template <typename Callback>
class RemovableListeners {
 public:
  struct Entry {
    ConfigFileListenerId id = 0;
    Callback callback;
    std::atomic<bool> removed{false};
  };
  using Snapshot = std::vector<std::shared_ptr<Entry>>;

  ConfigFileListenerId Add(Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    entry->id = next_id_++;
    entries_.push_back(entry);
    return entry->id;
  }

  bool Remove(ConfigFileListenerId id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& entry) { return entry->id == id; });
    if (it == entries_.end()) return false;
    (*it)->removed.store(true);
    entries_.erase(it);
    return true;
  }

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] Snapshot Copy() const { return entries_; }

  template <typename Event>
  static void Deliver(const Snapshot& copy, const Event& event) {
    for (const auto& entry : copy) {
      if (!entry->removed.load()) entry->callback(event);
    }
  }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
  ConfigFileListenerId next_id_ = 1;
};

}  // namespace corvane::configuration
