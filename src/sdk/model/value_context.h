// ValueContext: the value store one client context shares with all of its
// components, plus the client's current location and the process clock.
//
//   ValueContext values;
//   values.SetValue(std::string(ContextKeySDKToken), token);
//   values.SetValue(std::string(ContextKeyEngine), static_cast<OneInstanceLookup*>(&engine));
//   auto token = values.GetValueAs<SDKToken>(ContextKeySDKToken);
//
//   values.SetCurrentLocation(loc, nullptr);   // from the location plugin or the client report
//   if (values.WaitLocationInfo(deadline, LocationReady)) ...
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/location.h"
#include "corvane/sdk_error.h"
#include "sdk/model/clock.h"
#include "sdk/model/instance_lookup.h"

namespace corvane {

// The flow engine is owned by the client context; the value store holds it,
// non-owning, under ContextKeyEngine as the one thing other components ask of
// it: finding a server of a discovered service.

inline constexpr std::string_view ContextKeyEngine = "engine";
inline constexpr std::string_view ContextKeySDKToken = "SDKToken";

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

  // Values are copied in and out; store a pointer or shared_ptr for anything
  // large or not copyable. Setting a name again replaces its value.
  void SetValue(std::string name, std::any value);
  std::optional<std::any> GetValue(std::string_view name) const;

  // The value under `name` when it holds exactly a T; none when absent or of another type.
  template <typename T>
  std::optional<T> GetValueAs(std::string_view name) const {
    ReaderMutexLock lock(values_mutex_);
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    if (const T* value = std::any_cast<T>(&it->second)) return *value;
    return std::nullopt;
  }

  // The engine stored under "engine", or null when none is stored.
  OneInstanceLookup* GetEngine() const;
  // The UID of the SDKToken stored under "SDKToken", or empty.
  std::string GetClientId() const;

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
  mutable SharedMutex values_mutex_;
  std::map<std::string, std::any, std::less<>> values_ GUARDED_BY(values_mutex_);

  mutable Mutex location_mutex_;
  std::condition_variable_any location_changed_;
  LocationInfo location_ GUARDED_BY(location_mutex_);
  // One-shot notifiers: once fired they stay fired.
  bool location_inited_ GUARDED_BY(location_mutex_) = false;
  bool location_ready_ GUARDED_BY(location_mutex_) = false;
  std::vector<std::function<void()>> inited_waiters_ GUARDED_BY(location_mutex_);
};

}  // namespace corvane
