// Whether the configuration centre can be reached: a TCP connection to one of
// its addresses, tried now and then from the shared executor without ever
// blocking a worker (the connect is started in one run and judged in a later
// one).
//
//   CentreProbe probe({"10.0.0.5:8093"}, {});
//   probe.Start();
//   probe.Up();           // nothing until the first verdict, then true or false
//   probe.DownFor();      // how long the centre has been unreachable
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::observe {

struct CentreProbeOptions {
  // Between two verdicts.
  std::chrono::milliseconds period{5'000};
  // A connect not done by then counts as a failure.
  std::chrono::milliseconds connect_timeout{2'000};
  // How often a connect under way is looked at.
  std::chrono::milliseconds check_every{100};
};

class CentreProbe {
 public:
  CentreProbe(std::vector<std::string> addresses, CentreProbeOptions options);
  ~CentreProbe();
  CentreProbe(const CentreProbe&) = delete;
  CentreProbe& operator=(const CentreProbe&) = delete;

  void Start();
  // Nothing runs once this returns.
  void Stop();

  // Nothing before the first verdict.
  [[nodiscard]] std::optional<bool> Up() const EXCLUDES(mu_);
  // Since when the centre is unreachable, counted from the first failed
  // attempt after the last success (or from Start when it never answered).
  [[nodiscard]] std::chrono::steady_clock::duration DownFor() const EXCLUDES(mu_);

 private:
  std::optional<TaskGroup::Duration> Tick();
  void Verdict(bool up) EXCLUDES(mu_);

  const std::vector<std::string> addresses_;
  const CentreProbeOptions options_;
  TaskGroup tasks_;
  // Only touched by Tick, which runs one at a time.
  int fd_ = -1;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point attempt_started_;

  mutable Mutex mu_;
  std::optional<bool> up_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> down_since_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::observe
