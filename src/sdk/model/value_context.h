// ValueContext: what one client context shares with all of its components:
// the engine's server look-up, the client's token, its health board and
// dropped-events counter, the client's current location and the process clock.
//
//   ValueContext values;
//   values.SetToken(token);
//   values.SetEngine(&engine);                 // once the engine is initialised
//   std::string uid = values.GetClientId();
//
//   values.SetCurrentLocation(loc, nullptr);   // from the location plugin or the client report
//   if (values.WaitLocationInfo(deadline, LocationReady)) ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/location.h"
#include "corvane/sdk_error.h"
#include "corvane/sdk_token.h"
#include "sdk/model/clock.h"
#include "sdk/model/instance_lookup.h"

namespace corvane {

class HealthBoard;

// The client's location as last set, replaced whole on every change.
struct LocationInfo {
  corvane::Location Location{};
  SDKErrorPtr LastError{};
  LocationStatus Status = LocationInit;
};

class ValueContext {
 public:
  ValueContext() = default;
  ValueContext(const ValueContext&) = delete;
  ValueContext& operator=(const ValueContext&) = delete;

  // The flow engine is owned by the client context; this is a non-owning
  // view of the one thing other components ask of it: finding a server of a
  // discovered service. Null until the engine has been initialised.
  void SetEngine(OneInstanceLookup* engine) { engine_.store(engine); }
  OneInstanceLookup* GetEngine() const { return engine_.load(); }

  void SetToken(SDKToken token);
  // The token, or none before the context has set it.
  std::optional<SDKToken> GetToken() const;
  // The token's UID, or empty.
  std::string GetClientId() const;

  // Set before any component starts, so none of them misses its first failure; null when never set.
  void SetHealthBoard(std::shared_ptr<HealthBoard> board);
  std::shared_ptr<HealthBoard> GetHealthBoard() const;

  // The count of configuration events given up, made by the first component that asks.
  std::shared_ptr<std::atomic<std::uint64_t>> DroppedEvents();

  clock::TimePoint Now() const { return clock::Now(); }
  clock::TimePoint::duration Since(clock::TimePoint start) const { return clock::Now() - start; }

  // Records the location (status LocationError when `last_error` is set,
  // LocationReady when any part is known, else LocationEmpty). A ready
  // location is only ever replaced by another ready one, so a failing refresh
  // never loses a known location. Returns true when this call made the
  // location ready (not when it replaced one ready location by another).
  bool SetCurrentLocation(const Location& location, SDKErrorPtr last_error);
  LocationInfo GetCurrentLocation() const;
  bool IsLocationReady() const;

  // LocationInit: waits until a location was set once, then true.
  // LocationError: waits the same, then whether the current status is LocationError.
  // LocationReady: waits until the location is ready (true) or `deadline` passes (false).
  // Any other status: false at once.
  // The first two ignore `deadline`, as their callers expect an answer, not a
  // time-out; a stop request ends every wait with false.
  // Calls `fn` once a location was set: at once when one was, else from the
  // thread that sets the first one.
  void CallWhenLocationInited(std::function<void()> fn);

  bool WaitLocationInfo(std::chrono::steady_clock::time_point deadline, LocationStatus status,
                        std::stop_token stop = {});

 private:
  std::atomic<OneInstanceLookup*> engine_{nullptr};

  mutable Mutex values_mutex_;
  std::optional<SDKToken> token_ GUARDED_BY(values_mutex_);
  std::shared_ptr<HealthBoard> health_board_ GUARDED_BY(values_mutex_);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_events_ GUARDED_BY(values_mutex_);

  mutable Mutex location_mutex_;
  std::condition_variable_any location_changed_;
  LocationInfo location_ GUARDED_BY(location_mutex_);
  // One-shot notifiers: once fired they stay fired.
  bool location_inited_ GUARDED_BY(location_mutex_) = false;
  bool location_ready_ GUARDED_BY(location_mutex_) = false;
  std::vector<std::function<void()>> inited_waiters_ GUARDED_BY(location_mutex_);
};

}  // namespace corvane
