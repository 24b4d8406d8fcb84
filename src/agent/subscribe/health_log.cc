/*
 * Turns each source's reports into one WARN when a state starts failing and one INFO when it ends.
 * NewSource hands each reporter a unique id; Change adds or removes that id in the set kept for
 * the state and logs only when the set turns from empty to non-empty or back. Forget, called from
 * a Source's destructor, drops the id from every set without a line. Failing reads the same sets
 * under the same lock.
 */
#include "agent/subscribe/health_log.h"

#include "agent/logger/logger.h"
#include "agent/subscribe/failure_cause.h"

namespace corvane::agent::subscribe {
namespace {

struct Lines {
  const char* started;  // followed by ": " and the cause
  const char* ended;
};

Lines LinesOf(HealthState state) {
  switch (state) {
    case HealthState::kCentreUnreachable:
      return {"configuration centre unreachable, files are not kept in step until it is back",
              "configuration centre reachable again"};
    case HealthState::kUnauthorized:
      return {"configuration centre refuses the token, files are not kept in step until it accepts one",
              "configuration centre accepts the token again"};
    case HealthState::kGatewayFailing:
      return {"event gateway failing, change events are not delivered", "event gateway delivering events again"};
    case HealthState::kCacheUnwritable:
      return {"client cache unwritable, releases are not cached", "client cache writable again"};
    case HealthState::kMetricsListenerDown:
      return {"metrics listener down, metrics are not served", "metrics listener serving again"};
  }
  // Reached only for a value outside the listed enumerators.
  return {"client library failing", "client library recovered"};
}

}  // namespace

HealthLog::Source::~Source() { log_.Forget(id_); }

void HealthLog::Source::OnChange(const HealthChange& change) { log_.Change(id_, change); }

std::unique_ptr<HealthLog::Source> HealthLog::NewSource() {
  // Ids come from a counter that only grows, so no two sources share one.
  MutexLock lock(mu_);
  return std::unique_ptr<Source>(new Source(*this, next_id_++));
}

bool HealthLog::Failing(HealthState state) const {
  const auto index = static_cast<std::size_t>(state);
  MutexLock lock(mu_);
  return index < failing_.size() && !failing_[index].empty();
}

// Logged under the lock: a start and its end reach the log in the order they happened.
void HealthLog::Change(std::uint64_t source, const HealthChange& change) {
  const auto index = static_cast<std::size_t>(change.State);
  MutexLock lock(mu_);
  // An out-of-range state is dropped; Failing also answers false for it.
  if (index >= failing_.size()) return;
  auto& sources = failing_[index];
  const bool was_failing = !sources.empty();
  if (change.Failing) {
    sources.insert(source);
  } else {
    sources.erase(source);
  }
  const bool failing = !sources.empty();
  // Two sources losing the centre: the first insert takes the set from 0 to 1 and warns, and the
  // second from 1 to 2 says nothing. Recovery goes 2 to 1 silently, then 1 to 0 with one INFO. A
  // repeated report from one source changes nothing, since the id is already in the set.
  if (failing == was_failing) return;
  const Lines lines = LinesOf(change.State);
  if (failing) {
    logger_.Warnf("{}: {}", lines.started, change.Cause.empty() ? "no cause given" : ShortCause(change.Cause));
  } else {
    logger_.Infof("{}", lines.ended);
  }
}

// Quietly: a context goes away on a reload (its successor reports afresh) or
// at the stop, and neither tells whether the state has ended.
void HealthLog::Forget(std::uint64_t source) {
  MutexLock lock(mu_);
  // A set emptied here gets no end line, so a successor reporting the same failure starts a fresh
  // WARN.
  for (auto& sources : failing_) sources.erase(source);
}

}  // namespace corvane::agent::subscribe
