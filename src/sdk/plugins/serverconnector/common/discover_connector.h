// DiscoverConnector: keeps the local registry supplied with server data.
//
// Every registered handler becomes an update task. The send loop (a strand of
// the process executor, the only code that opens streams and sends) fetches a
// first answer for each new task, then refreshes long-running tasks when their
// interval is due, all over one Discover stream per connection; first requests
// overtake refreshes. Answers come back on the stream's receive strand and go to
// the task's handler. A stream whose requests time out, that stays idle or
// whose connection was switched is closed, and the next task opens a new one.
// Failed first requests are retried after a short deadline by the retry loop.
// Tasks of the discover cluster itself (target "builtin") are fetched once on
// a short-lived stream of their own, beside the send loop, then continue on
// the shared stream.
//
// No thread of its own: the send, retry and log loops are timers and strands
// of Executor::Shared(); Destroy closes them and the current stream.
//
//   DiscoverConnector discover(std::move(options));
//   discover.StartUpdateRoutines();
//   (void)discover.RegisterServiceHandler(handler);   // handler.Handler->OnServiceUpdate(...) follows
//   discover.Destroy();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/sdk_error.h"
#include "sdk/model/value_context.h"
#include "sdk/network/connection_manager.h"
#include "sdk/plugins/serverconnector/common/discover_stream.h"
#include "sdk/plugins/serverconnector/common/update_task.h"

namespace corvane::serverconnector {

// Delays of the discovery loops; tests shorten them, the product never does.
struct DiscoverTimings {
  // The send loop runs when something is due (a refresh, a time-out or idle
  // check), never more often than this.
  std::chrono::milliseconds SyncInterval{500};
  // While the manager or the location is not ready, first requests wait for
  // their readiness; a re-check after this pause, doubling up to
  // NotReadyMaxPause, backs the notification up.
  std::chrono::milliseconds RetryTick{100};
  std::chrono::milliseconds NotReadyMaxPause{5000};
  std::chrono::milliseconds TaskRetryInterval{200};     // before a failed first request is sent again
  std::chrono::milliseconds NotReadyRetryInterval{10};  // when the manager or the location was not ready
  std::chrono::milliseconds LogInterval{std::chrono::minutes(5)};
  std::chrono::seconds MaxRefreshJitter{2};  // random whole seconds added to each refresh interval
};

inline constexpr std::chrono::milliseconds maxConnTimeout{100};
inline constexpr std::size_t maxLogMsgSize = 4 * 1024 * 1024;

struct DiscoverConnectorOptions {
  std::string SDKContextID;
  std::string AuthToken;
  ConnectionManager* ConnManager = nullptr;  // not owned
  ValueContext* ValueCtx = nullptr;          // not owned; may be null (location then counts as known)
  ServiceKey DiscoverKey;
  std::int32_t QueueSize = 1000;
  Duration ConnectionIdleTimeout = std::chrono::seconds(3);
  Duration MessageTimeout = std::chrono::milliseconds(1500);
  DiscoverStreamFactory CreateClient;
  DiscoverTimings Timings;
};

class StreamingClient;

class DiscoverConnector {
 public:
  explicit DiscoverConnector(DiscoverConnectorOptions options);
  ~DiscoverConnector();
  DiscoverConnector(const DiscoverConnector&) = delete;
  DiscoverConnector& operator=(const DiscoverConnector&) = delete;

  void StartUpdateRoutines();
  // ErrCodeInvalidStateError once destroyed.
  SDKStatus RegisterServiceHandler(const ServiceEventHandler& handler);
  SDKStatus DeRegisterServiceHandler(const ServiceEventKey& key);
  // Ends the loops and closes the current stream; idempotent.
  void Destroy();

  // Diagnostics and tests.
  std::size_t TaskCount() const;
  std::shared_ptr<ServiceUpdateTask> GetTask(const ServiceEventKey& key) const;

 private:
  friend class StreamingClient;
  enum Op : int { opAddListener = 1, opDelListener = 2 };
  struct ClientTask {
    std::shared_ptr<ServiceUpdateTask> updateTask;
    ServiceEventKey key;
    Op op = opAddListener;
  };

  SDKStatus AddFirstTask(const std::shared_ptr<ServiceUpdateTask>& task, const char* caller);
  void DrainTaskQueue();
  void OnTick();
  void CheckCurrentStream();
  void ProcessUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task);
  // How long the current stream may stay silent before it counts as idle.
  Duration IdleLimit() const;
  // Fetches a builtin task's first answer on a short-lived stream of its own
  // without holding a worker: the answer, the stream's end or a guard timer
  // finishes it, and AfterSyncUpdate then runs on the send strand.
  void SyncUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task);
  struct BuiltinFetch;
  void FinishSyncUpdate(const std::shared_ptr<BuiltinFetch>& fetch, DiscoverResponsePtr response,
                        const std::string& end);
  void AfterSyncUpdate(const std::shared_ptr<ServiceUpdateTask>& task, SDKStatus st);
  void AsyncUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task);
  std::shared_ptr<StreamingClient> NewStream(const std::shared_ptr<ServiceUpdateTask>& task);
  v1::DiscoverRequest BuildRequest(const ServiceUpdateTask& task) const;

  // The retry procedure; `not_ready` picks the short delay.
  void RetryUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task, const SDKErrorPtr& error, bool not_ready);
  void ScheduleRetry(const std::shared_ptr<ServiceUpdateTask>& task);
  // Applies schedule-retry to every task (what readiness and the re-check do).
  void RescheduleRetries();
  // Wakes waiting first requests once the manager and the location are ready.
  void WaitForReadiness();
  void LogTasks();

  // Arms the send loop to run after `delay` unless it is due sooner already.
  void ArmSendTick(Duration delay) EXCLUDES(tick_mu_);
  // When the send loop next has something to do, or nothing; send strand only.
  std::optional<Duration> NextRound() const;

  void PutTask(const std::shared_ptr<ServiceUpdateTask>& task) EXCLUDES(set_mu_);
  std::vector<std::shared_ptr<ServiceUpdateTask>> Tasks() const EXCLUDES(set_mu_);
  // The event for an answer, and the outcome code to report for it.
  std::pair<ServiceEvent, ErrCode> ResponseToEvent(const ServiceEventKey& key, DiscoverResponsePtr response,
                                                   const std::string& address) const;
  void LogResponse(const DiscoverResponsePtr& response, const std::string& conn, const std::string& address,
                   const ServiceEventKey& key) const;
  bool LocationInited() const;

  const DiscoverConnectorOptions options_;
  RunContext run_;
  TaskGroup tasks_;
  Strand send_strand_;
  BlockingQueue<ClientTask> task_queue_;
  BlockingQueue<ServiceEventKey> retry_priority_queue_;
  std::atomic<bool> started_{false};
  std::atomic<bool> destroyed_{false};

  // Builtin fetches under way; Destroy ends their streams and releases their connections.
  Mutex fetch_mu_;
  std::vector<std::shared_ptr<BuiltinFetch>> fetches_ GUARDED_BY(fetch_mu_);
  bool fetches_closed_ GUARDED_BY(fetch_mu_) = false;

  mutable Mutex set_mu_;
  std::unordered_map<ServiceEventKey, std::shared_ptr<ServiceUpdateTask>> update_task_set_ GUARDED_BY(set_mu_);

  // Only the send strand (and Destroy, after the strand stopped) touch it.
  std::shared_ptr<StreamingClient> current_;

  Mutex tick_mu_;
  std::optional<Executor::Clock::time_point> tick_at_ GUARDED_BY(tick_mu_);
  std::uint64_t tick_generation_ GUARDED_BY(tick_mu_) = 0;

  // Readiness notifications outlive nothing: Destroy detaches the connector from them.
  struct ReadyHook {
    Mutex mu;
    DiscoverConnector* owner GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<ReadyHook> ready_hook_;
  Mutex ready_mu_;
  bool manager_hooked_ GUARDED_BY(ready_mu_) = false;
  bool location_hooked_ GUARDED_BY(ready_mu_) = false;
  bool recheck_armed_ GUARDED_BY(ready_mu_) = false;
  std::chrono::milliseconds recheck_pause_ GUARDED_BY(ready_mu_){0};
};

}  // namespace corvane::serverconnector
