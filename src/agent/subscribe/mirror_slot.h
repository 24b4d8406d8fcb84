// The agent's end of a listener registered on a client library object.
//
// The listener the library holds calls through a slot; emptying the slot
// detaches the mirror at once, also from an event already under way, before
// the listener is taken back from the library. A source that cannot take it
// back keeps the object, and a mirror listed again is put back into the same
// slot instead of adding another listener.
#pragma once

#include <memory>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::subscribe {

template <typename Mirror>
class MirrorSlot {
 public:
  void Set(std::shared_ptr<Mirror> mirror) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    mirror_ = std::move(mirror);
  }
  // The mirror, kept alive for the caller's call even if the slot is emptied meanwhile.
  [[nodiscard]] std::shared_ptr<Mirror> Get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return mirror_;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<Mirror> mirror_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::subscribe
