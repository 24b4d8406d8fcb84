// CentreReturn: notices when the configuration centre can be reached again
// after calls failed for want of it, and cuts the retry pauses short then.
//
// Repositories pause between failed pulls with a back-off that grows to two
// minutes; after a long outage that pause, not the centre, decides when files
// are in step again. While some caller pauses and the last call failed in
// transport, a probe checks every `probe_interval` (without blocking a worker)
// whether a fresh channel to the centre becomes ready; that, or an answer to
// any call, ends every pause at once.
//
//   CentreReturn back([&] { return CurrentAddress(); }, MakeChannel, timings.centre_probe_interval);
//   back.OnCallFailed();                           // a call failed in transport
//   if (!back.Pause(run, backoff.Next())) return;  // false: run destroyed
//   back.OnAnswer();                               // a call got an answer
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::configconnector {

class CentreReturn {
 public:
  using AddressSource = std::function<std::optional<std::string>()>;
  using ChannelMaker = std::function<Result<std::shared_ptr<grpc::Channel>>(const std::string& address)>;

  CentreReturn(AddressSource address, ChannelMaker make_channel, std::chrono::milliseconds probe_interval);
  ~CentreReturn() { Close(); }
  CentreReturn(const CentreReturn&) = delete;
  CentreReturn& operator=(const CentreReturn&) = delete;

  void OnCallFailed();
  void OnAnswer();
  // Waits `pause`, less when the centre comes back meanwhile; false once `run` is destroyed.
  bool Pause(const RunContext& run, std::chrono::nanoseconds pause);
  // The same without a thread waiting: `resume` runs once, on `calls`, after
  // `pause` or when the centre comes back, whichever is first.
  void PauseThen(std::chrono::nanoseconds pause, const std::shared_ptr<TaskGroup>& calls, std::function<void()> resume);
  // Stops the probe; pauses then run their full length.
  void Close();

 private:
  void ArmProbeLocked() REQUIRES(mu_);
  void Probe();
  void BackLocked() REQUIRES(mu_);
  // Whether someone waits for the centre; forgets timer-ended pauses.
  bool PausingLocked() REQUIRES(mu_);

  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;  // set by whichever ends the pause first
    std::function<void()> wake;
  };

  const AddressSource address_;
  const ChannelMaker make_channel_;
  const std::chrono::milliseconds probe_interval_;
  Mutex mu_;
  std::condition_variable_any changed_;
  std::uint64_t returns_ GUARDED_BY(mu_) = 0;
  bool down_ GUARDED_BY(mu_) = false;
  int pausing_ GUARDED_BY(mu_) = 0;              // threads in Pause
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);  // pauses of PauseThen
  bool probe_armed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<grpc::Channel> probe_channel_ GUARDED_BY(mu_);
  TaskGroup tasks_;  // last: closed before the members its callbacks use go away
};

}  // namespace corvane::configconnector
