// A beat at a fixed interval on a thread of its own, for the service
// manager's watchdog: mirroring work on the shared executor (a burst of
// writes, files waiting on their checks) can never delay it.
//
//   service::Heartbeat heartbeat(every, [] { notifier.Notify("WATCHDOG=1"); });
//   if (!heartbeat.Start().ok()) ...   // no thread: the caller beats some other way
//   ...
//   heartbeat.Stop();                  // no beat runs once this returns
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "common/thread_start.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::service {

class Heartbeat {
 public:
  Heartbeat(std::chrono::nanoseconds every, std::function<void()> beat) : every_(every), beat_(std::move(beat)) {}
  ~Heartbeat() { Stop(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The first beat comes one interval from now.
  Status Start(const ThreadStarter& start_thread = {}) EXCLUDES(mu_);
  // Must not be called from the beat itself.
  void Stop() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  const std::chrono::nanoseconds every_;
  const std::function<void()> beat_;
  Mutex mu_;
  std::condition_variable wake_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::service
