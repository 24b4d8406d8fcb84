// The agent's log of the client library's failure states (the centre
// unreachable, the token refused, the event gateway failing, the cache
// unwritable, the metrics listener down): one WARN when a state starts and
// one INFO when it ends, however many retries fail in between.
//
// Every reporter (each client context, the event reporter) gets a Source of
// its own; a state counts as failing while any source reports it, so two
// contexts that lose the same centre give one WARN and, once both have it
// back, one INFO. A Source that goes away (a context replaced on reload)
// takes its states with it, without a line.
//
//   HealthLog health(log);
//   auto source = health.NewSource();
//   SetHealthObserver(*context, [s = source.get()](const HealthChange& change) { s->OnChange(change); });
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>

#include "agent/logger/logger.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/health.h"

namespace corvane::agent::subscribe {

class HealthLog {
 public:
  // Writes its lines to `log`, which outlives it.
  explicit HealthLog(logger::Logger& log) : logger_(log) {}

  class Source {
   public:
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    // One start or end of a state, as this source sees it.
    void OnChange(const HealthChange& change);

   private:
    friend class HealthLog;
    Source(HealthLog& log, std::uint64_t id) : log_(log), id_(id) {}
    HealthLog& log_;
    const std::uint64_t id_;
  };

  // Must outlive every source it hands out.
  [[nodiscard]] std::unique_ptr<Source> NewSource() EXCLUDES(mu_);

  // Whether any source reports `state` failing now.
  [[nodiscard]] bool Failing(HealthState state) const EXCLUDES(mu_);

 private:
  void Change(std::uint64_t source, const HealthChange& change) EXCLUDES(mu_);
  void Forget(std::uint64_t source) EXCLUDES(mu_);

  logger::Logger& logger_;
  mutable Mutex mu_;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::array<std::set<std::uint64_t>, kHealthStateCount> failing_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::subscribe
