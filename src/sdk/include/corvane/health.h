/// @file
/// The failure states of a client context that stop files, events or metrics
/// from flowing, and how a caller hears when one starts and when it ends.
///
/// A state is reported once when it starts (Failing true, with its cause) and
/// once when it ends, however many calls fail in between, so an observer can
/// log each change without flooding its log.
///
/// @code
/// SetHealthObserver(*context, [](const HealthChange& change) {
///   if (change.Failing) Warn("{}: {}", HealthStateText(change.State), change.Cause);
///   else Info("{}: over", HealthStateText(change.State));
/// });
/// @endcode
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvane/base/export.h"

namespace corvane {

class SDKContext;

/// What is failing.
enum class HealthState : int {
  kCentreUnreachable = 0,  ///< no call reaches the configuration centre
  kUnauthorized,           ///< the centre refuses the token
  kGatewayFailing,         ///< events cannot be delivered to the event gateway
  kCacheUnwritable,        ///< releases cannot be saved to the local cache
  kMetricsListenerDown,    ///< the metrics listener could not be started
};
/// The number of states above.
inline constexpr int kHealthStateCount = 5;

/// One start or end of a failure state.
struct HealthChange {
  /// Which state changed.
  HealthState State = HealthState::kCentreUnreachable;
  /// True when it started, false when it ended.
  bool Failing = false;
  /// Why it started (the failure that started it); empty when it ended.
  std::string Cause;
};

/// Called on the library's threads, one change at a time and in order; it
/// must return quickly and must not call back into the context.
using HealthObserver = std::function<void(const HealthChange&)>;

/// "centre unreachable", "unauthorized", "event gateway failing",
/// "cache unwritable", "metrics listener down".
CORVANE_EXPORT std::string_view HealthStateText(HealthState state);

/// Installs the context's observer, replacing any earlier one (an empty one
/// removes it). States already failing are reported to it at once.
CORVANE_EXPORT void SetHealthObserver(SDKContext& context, HealthObserver observer);

}  // namespace corvane
