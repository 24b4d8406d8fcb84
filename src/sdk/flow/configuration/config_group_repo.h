// ConfigGroupRepo: what the client knows about one configuration group on the
// server — the last list answer, and who wants to hear when it changes.
//
// A repository is created by the group flow with its first pull already done;
// afterwards only the flow's synchronisation task pulls it. Every pull asks for
// the full list and compares revisions itself, so a listener hears about a
// group only when its revision moved or the group vanished.
//
//   auto repo = ConfigGroupRepo::New("ns", "app", SDKMode, connector, run, timings.RetryBackOff());
//   if (!repo.ok()) return Fail(repo.error());
//   (*repo)->AddChangeListener([](const configconnector::ConfigGroupResponse& next) { ... });
//   auto current = (*repo)->GetCurrent();   // nullptr while no list is known
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/backoff.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config_file.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/flow/configuration/calls_in_flight.h"

namespace corvane::configuration {

// Called with the new list answer before the repository makes it current, so
// the listener can still read the previous one through GetCurrent().
using ConfigGroupRepoChangeListener = std::function<void(const configconnector::ConfigGroupResponse&)>;

// What work cut short by the end of the flow reports.
SDKErrorPtr GroupFlowDestroyedError();

class ConfigGroupRepo : public std::enable_shared_from_this<ConfigGroupRepo> {
 public:
  // Attempts per pull before the repository gives up until the next pass.
  static constexpr int kPullMaxRetryTimes = 3;
  // Builds the repository and runs its first pull on the calling thread. Fails
  // only when `run` ends during that pull.
  static SDKResult<std::shared_ptr<ConfigGroupRepo>> New(std::string ns, std::string group_name,
                                                         GetConfigFileRequestMode mode,
                                                         std::shared_ptr<configconnector::ConfigConnector> connector,
                                                         const RunContext& run, BackOffOptions retry_backoff = {},
                                                         BackOff::UnitRandom retry_random = {});

  ConfigGroupRepo(const ConfigGroupRepo&) = delete;
  ConfigGroupRepo& operator=(const ConfigGroupRepo&) = delete;

  // Lists the group once (up to three attempts, pausing after each failure)
  // and fires a change when the answer differs from the current one. Server
  // trouble is only logged; the one error is `run` ending, which cuts the
  // pauses short. Callers must not pull one repository from two threads.
  SDKStatus Pull(const RunContext& run);
  // The same without holding a thread: pauses are timers, and with a
  // connector that lists asynchronously no thread waits for an answer.
  // Attempts start on the calling thread or, after a pause, on `calls`. What
  // may fire a change (an answer that differs, or a connector's blocking list
  // call) runs on `serial`, a strand of `calls` shared by every pull of the
  // flow, so that changes of one flow never overlap while its pulls do. `done`
  // gets the status exactly once while `calls` is open: on `serial` when the
  // pull fired a change, else possibly on the transport thread that brought a
  // list like the one held (keep it short there). Each call holds an entry of
  // `in_flight`; `run` must outlive `calls` and every entry.
  void PullAsync(const std::shared_ptr<TaskGroup>& calls, const std::shared_ptr<Strand>& serial,
                 const std::shared_ptr<CallsInFlight>& in_flight, const RunContext& run,
                 std::function<void(SDKStatus)> done);

  void AddChangeListener(ConfigGroupRepoChangeListener listener);

  // The current list answer, or nullptr when none is known (never listed
  // successfully, or the group was not found).
  std::shared_ptr<const configconnector::ConfigGroupResponse> GetCurrent() const { return remote_ref_.load(); }

  // Why the last pull failed; Failed() is false after one that got an answer.
  FetchFailure LastFetchFailure() const EXCLUDES(failure_mu_);

  const std::string& Namespace() const { return namespace_; }
  const std::string& GroupName() const { return group_name_; }
  GetConfigFileRequestMode Mode() const { return mode_; }

 private:
  ConfigGroupRepo(std::string ns, std::string group_name, GetConfigFileRequestMode mode,
                  std::shared_ptr<configconnector::ConfigConnector> connector, BackOffOptions retry_backoff,
                  BackOff::UnitRandom retry_random);

  // Hands `response` to every listener, then makes it current (or forgets the
  // current answer when the group no longer exists).
  void FireChange(std::shared_ptr<const configconnector::ConfigGroupResponse> response, bool exists);
  enum class Attempted { kDone, kRetry };
  struct AsyncPull;
  // The list request, logged as the pull starts.
  configconnector::ConfigGroup StartPull() const;
  // One blocking list call and what its answer means; kRetry asks for the
  // next retry pause (1, 2, 4 ... 120 units, from one unit again after an answer).
  Attempted Attempt(const configconnector::ConfigGroup& request, int retry_times);
  // What an answer means: logged, the failure noted, a change fired when the list moved.
  Attempted Judge(SDKResult<configconnector::ConfigGroupResponse> result, int retry_times,
                  std::chrono::steady_clock::time_point start);
  // Whether Judge would fire a change for this answer.
  bool Fires(const configconnector::ConfigGroupResponse& response) const;
  void NextAttempt(const std::shared_ptr<AsyncPull>& pull);
  void Concluded(const std::shared_ptr<AsyncPull>& pull, Attempted attempted);

  const std::string namespace_;
  const std::string group_name_;
  const GetConfigFileRequestMode mode_;
  const std::shared_ptr<configconnector::ConfigConnector> connector_;
  // Sent as the known revision; nothing moves it, so every pull gets the full
  // list and the revision check happens here.
  const std::string notified_version_;
  BackOff retry_backoff_;  // only touched by pulls, which the flow serialises

  std::atomic<std::shared_ptr<const configconnector::ConfigGroupResponse>> remote_ref_;

  mutable SharedMutex lock_;
  std::vector<ConfigGroupRepoChangeListener> listeners_ GUARDED_BY(lock_);

  mutable Mutex failure_mu_;
  FetchFailure last_failure_ GUARDED_BY(failure_mu_);
  void SetLastFailure(FetchFailure failure) EXCLUDES(failure_mu_);
};

}  // namespace corvane::configuration
