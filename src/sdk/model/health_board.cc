/*
 * Keeps one failing flag and cause for each health state behind a mutex, and passes only changes
 * to an observer, which runs while that mutex is held. Report ignores states outside the table and
 * repeats of the current flag. SetObserver replays the states that are failing now to a new
 * observer. RootCause and FetchFailureOf flatten an SDK error's cause chain for callers, and
 * HealthBoardOf takes the board from a value context.
 */
#include "sdk/model/health_board.h"

#include <utility>

#include "sdk/model/value_context.h"

namespace corvane {

std::string_view HealthStateText(HealthState state) {
  switch (state) {
    case HealthState::kCentreUnreachable:
      return "centre unreachable";
    case HealthState::kUnauthorized:
      return "unauthorized";
    case HealthState::kGatewayFailing:
      return "event gateway failing";
    case HealthState::kCacheUnwritable:
      return "cache unwritable";
    case HealthState::kMetricsListenerDown:
      return "metrics listener down";
  }
  return "unknown state";
}

void HealthBoard::Report(HealthState state, bool failing, std::string cause) {
  const auto index = static_cast<std::size_t>(state);
  // A state cast from an integer at or beyond kHealthStateCount is dropped here, before the lock
  // is taken or states_ is indexed.
  if (index >= static_cast<std::size_t>(kHealthStateCount)) return;
  MutexLock lock(mu_);
  Entry& entry = states_[index];
  // Only transitions go on. A second failing report keeps the first cause and does not notify
  // again.
  if (entry.failing == failing) return;
  entry.failing = failing;
  // A recovery clears the stored cause, so the change it sends carries an empty cause.
  entry.cause = failing ? std::move(cause) : std::string();
  if (observer_) observer_(HealthChange{state, failing, entry.cause});
}

void HealthBoard::SetObserver(HealthObserver observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
  if (!observer_) return;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    // Replays failing states in enum order, so the new observer starts from the current picture
    // instead of waiting for the next change.
    if (states_[i].failing) observer_(HealthChange{static_cast<HealthState>(i), true, states_[i].cause});
  }
}

bool HealthBoard::Failing(HealthState state) const {
  const auto index = static_cast<std::size_t>(state);
  MutexLock lock(mu_);
  return index < states_.size() && states_[index].failing;
}

std::string RootCause(const SDKErrorPtr& error) {
  if (!error) return {};
  const SDKError* inner = error.get();
  while (inner->Cause().sdk_error()) inner = inner->Cause().sdk_error().get();
  return inner->Cause().present() ? inner->Cause().Message() : inner->Detail();
}

FetchFailure FetchFailureOf(const SDKErrorPtr& error) {
  if (!error) return {};
  return FetchFailure{
      .Code = error->ErrorCode(), .ServerCode = error->ServerCode(), .Cause = RootCause(error), .Text = error->Error()};
}

std::shared_ptr<HealthBoard> HealthBoardOf(const ValueContext* values) {
  if (values == nullptr) return nullptr;
  return values->GetHealthBoard();
}

}  // namespace corvane
