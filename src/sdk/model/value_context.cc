/*
 * Implements ValueContext's guarded accessors and its location state. The token, health board and
 * dropped-events counter sit under values_mutex_. The location, its two one-shot flags and the
 * queued init callbacks sit under location_mutex_, with location_changed_ to wake waiters.
 * SetCurrentLocation updates that state, sets the flags and then wakes waiters and runs callbacks.
 * WaitLocationInfo and CallWhenLocationInited read those flags.
 */
#include "sdk/model/value_context.h"

#include <utility>

namespace corvane {

void ValueContext::SetToken(SDKToken token) {
  MutexLock lock(values_mutex_);
  token_ = std::move(token);
}

std::optional<SDKToken> ValueContext::GetToken() const {
  MutexLock lock(values_mutex_);
  return token_;
}

std::string ValueContext::GetClientId() const {
  MutexLock lock(values_mutex_);
  // Empty until SetToken has been called.
  return token_ ? token_->UID : std::string();
}

void ValueContext::SetHealthBoard(std::shared_ptr<HealthBoard> board) {
  MutexLock lock(values_mutex_);
  health_board_ = std::move(board);
}

std::shared_ptr<HealthBoard> ValueContext::GetHealthBoard() const {
  MutexLock lock(values_mutex_);
  return health_board_;
}

std::shared_ptr<std::atomic<std::uint64_t>> ValueContext::DroppedEvents() {
  MutexLock lock(values_mutex_);
  // Created on the first call; every later caller shares the same counter object.
  if (!dropped_events_) dropped_events_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return dropped_events_;
}

bool ValueContext::SetCurrentLocation(const Location& location, SDKErrorPtr last_error) {
  LocationInfo next;
  next.Location = location;
  // A set error wins over the location's content: an error with a known region still gives
  // LocationError.
  next.Status = last_error ? LocationError : (location.IsEmpty() ? LocationEmpty : LocationReady);
  next.LastError = std::move(last_error);

  bool became_ready = false;
  std::vector<std::function<void()>> waiting;
  {
    MutexLock lock(location_mutex_);
    // Every call takes the queue, but only the first finds callbacks in it. After that
    // location_inited_ stays true, so CallWhenLocationInited runs callbacks at once instead of
    // queuing them.
    waiting.swap(inited_waiters_);
    // Once ready, any non-ready update is dropped whole, error included. For example, ready at
    // region A followed by a call with an error leaves A with LocationReady, and the call returns
    // false.
    if (location_.Status == LocationReady) {
      if (next.Status == LocationReady) location_ = std::move(next);
    } else {
      became_ready = next.Status == LocationReady;
      location_ = std::move(next);
    }
    location_inited_ = true;
    if (became_ready) location_ready_ = true;
  }
  // Notifying and running callbacks after the lock is released lets callbacks call back into this
  // object without deadlocking.
  location_changed_.notify_all();
  for (auto& fn : waiting) fn();
  return became_ready;
}

void ValueContext::CallWhenLocationInited(std::function<void()> fn) {
  {
    MutexLock lock(location_mutex_);
    if (!location_inited_) {
      inited_waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

LocationInfo ValueContext::GetCurrentLocation() const {
  MutexLock lock(location_mutex_);
  return location_;
}

bool ValueContext::IsLocationReady() const {
  MutexLock lock(location_mutex_);
  return location_.Status == LocationReady;
}

bool ValueContext::WaitLocationInfo(std::chrono::steady_clock::time_point deadline, LocationStatus status,
                                    std::stop_token stop) {
  MutexLock lock(location_mutex_);
  switch (status) {
    case LocationInit:
      return lock.Wait(location_changed_, stop, [this]() REQUIRES(location_mutex_) { return location_inited_; });
    case LocationError:
      if (!lock.Wait(location_changed_, stop, [this]() REQUIRES(location_mutex_) { return location_inited_; }))
        return false;
      // This is the status when the wait ends, so a location that is already ready gives false
      // here.
      return location_.Status == LocationError;
    case LocationReady:
      return lock.WaitUntil(location_changed_, stop, deadline,
                            [this]() REQUIRES(location_mutex_) { return location_ready_; });
    case LocationEmpty:
      // LocationEmpty falls through to the false result without waiting.
      break;
  }
  return false;
}

}  // namespace corvane
