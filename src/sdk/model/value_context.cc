#include "sdk/model/value_context.h"

#include <utility>

#include "corvane/sdk_token.h"

namespace corvane {

void ValueContext::SetValue(std::string name, std::any value) {
  std::unique_lock lock(values_mutex_);
  values_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<std::any> ValueContext::GetValue(std::string_view name) const {
  std::shared_lock lock(values_mutex_);
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

OneInstanceLookup* ValueContext::GetEngine() const {
  return GetValueAs<OneInstanceLookup*>(ContextKeyEngine).value_or(nullptr);
}

std::string ValueContext::GetClientId() const {
  std::shared_lock lock(values_mutex_);
  const auto it = values_.find(ContextKeySDKToken);
  if (it == values_.end()) return {};
  const auto* token = std::any_cast<SDKToken>(&it->second);
  return token != nullptr ? token->UID : std::string();
}

bool ValueContext::SetCurrentLocation(const Location& location, SDKErrorPtr last_error) {
  LocationInfo next;
  next.Location = location;
  next.Status = last_error ? LocationError : (location.IsEmpty() ? LocationEmpty : LocationReady);
  next.LastError = std::move(last_error);

  bool became_ready = false;
  {
    std::lock_guard lock(location_mutex_);
    if (location_.Status == LocationReady) {
      if (next.Status == LocationReady) location_ = std::move(next);
    } else {
      became_ready = next.Status == LocationReady;
      location_ = std::move(next);
    }
    location_inited_ = true;
    if (became_ready) location_ready_ = true;
  }
  location_changed_.notify_all();
  return became_ready;
}

LocationInfo ValueContext::GetCurrentLocation() const {
  std::lock_guard lock(location_mutex_);
  return location_;
}

bool ValueContext::IsLocationReady() const {
  std::lock_guard lock(location_mutex_);
  return location_.Status == LocationReady;
}

bool ValueContext::WaitLocationInfo(std::chrono::steady_clock::time_point deadline, LocationStatus status,
                                    std::stop_token stop) {
  std::unique_lock lock(location_mutex_);
  switch (status) {
    case LocationInit:
      return location_changed_.wait(lock, stop, [this] { return location_inited_; });
    case LocationError:
      if (!location_changed_.wait(lock, stop, [this] { return location_inited_; })) return false;
      return location_.Status == LocationError;
    case LocationReady:
      return location_changed_.wait_until(lock, stop, deadline, [this] { return location_ready_; });
    case LocationEmpty:
      break;
  }
  return false;
}

}  // namespace corvane
