/*
 * Keeps the client's service subscriptions up to date with the discover server. Register and
 * deregister requests enter a bounded task queue that the send strand drains. Tasks for the
 * builtin cluster are fetched once each over their own short-lived stream (BuiltinFetch); other
 * tasks share one long-lived StreamingClient kept in current_. A single generation-checked timer
 * drives OnTick, which checks that stream for time-outs, idleness and switched connections, sends
 * due refreshes and re-arms itself from NextRound. Failed first requests move to a retry state and
 * return to the queue by timer, readiness callback or back-off recheck; Destroy stops all of this
 * and releases the streams and connections.
 */
#include "sdk/plugins/serverconnector/common/discover_connector.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "corvane/base/duration_text.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/server_services.h"
#include "corvane/log.h"
#include "sdk/model/pb/discover_message.h"
#include "sdk/network/request_id.h"
#include "sdk/plugins/serverconnector/common/streaming_client.h"

namespace corvane::serverconnector {
namespace {

// Operation key passed to GetConnection and Release for every discover connection.
constexpr std::string_view kDiscoverOp = "Discover";
// Prefix given to NewRequestID for both the one-shot fetches and the shared streams.
constexpr std::string_view kReqIDPrefixDiscover = "4";

// Spreads refreshes of many services; one generator for the process.
std::chrono::seconds RandomJitter(std::chrono::seconds max) {
  // A zero or negative bound gives no jitter and keeps the distribution's lower bound from
  // exceeding its upper bound.
  if (max.count() <= 0) return std::chrono::seconds(0);
  // Shared by every connector in the process, seeded once from random_device; the mutex serialises
  // draws.
  static Mutex mu;  // guards the generator
  static std::mt19937_64 generator{std::random_device{}()};
  MutexLock lock(mu);
  // The range is inclusive: a 5 s bound yields a whole number of seconds from 0 to 5.
  return std::chrono::seconds(std::uniform_int_distribution<std::int64_t>(0, max.count())(generator));
}

std::string Json(const google::protobuf::Message& message) { return localregistry::ResponseToJson(message); }

}  // namespace

// One builtin fetch: whichever of the answer, the stream's end and the guard
// timer comes first claims it; its stream and connection are let go once.
struct DiscoverConnector::BuiltinFetch {
  std::shared_ptr<ServiceUpdateTask> task;
  std::shared_ptr<Connection> conn;
  std::string req_id;
  // Where the outcome is handled; it holds the connector's group, not the connector.
  std::shared_ptr<Strand> finish;

  // Only the first caller gets true, so exactly one path handles the outcome; claiming does not
  // close the stream, which Close does separately.
  bool Claim() {
    MutexLock lock(mu);
    if (claimed) return false;
    claimed = true;
    return true;
  }
  // When Close has already run, for example Destroy closing fetches while the stream was being
  // created, the new stream is cancelled at once instead of being kept.
  void SetStream(std::shared_ptr<DiscoverStream> started) {
    MutexLock lock(mu);
    if (closed) {
      started->Cancel();
      return;
    }
    stream = std::move(started);
  }
  // The closed flag makes the cancel and the connection release happen once, however many paths
  // call Close.
  void Close() {
    std::shared_ptr<DiscoverStream> ending;
    {
      MutexLock lock(mu);
      if (closed) return;
      closed = true;
      ending = std::move(stream);
    }
    // Cancel runs after the lock is released; there is no stream to cancel when Close comes before
    // SetStream.
    if (ending) ending->Cancel();
    conn->Release(kDiscoverOp);
  }

  Mutex mu;
  bool claimed GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::shared_ptr<DiscoverStream> stream GUARDED_BY(mu);
};

// Both queues get a capacity of at least 1, even when QueueSize is zero or negative.
DiscoverConnector::DiscoverConnector(DiscoverConnectorOptions options)
    : options_(std::move(options)),
      send_strand_(tasks_),
      task_queue_(static_cast<std::size_t>(std::max(options_.QueueSize, 1))),
      retry_priority_queue_(static_cast<std::size_t>(std::max(options_.QueueSize, 1))),
      ready_hook_(std::make_shared<ReadyHook>()) {
  // The owner is set under the same mutex that readiness callbacks take, so a callback sees either
  // this connector or nullptr after Destroy.
  MutexLock lock(ready_hook_->mu);
  ready_hook_->owner = this;
}

DiscoverConnector::~DiscoverConnector() { Destroy(); }

void DiscoverConnector::StartUpdateRoutines() {
  // The exchange lets only the first call start the routines; after Destroy the call does nothing.
  if (started_.exchange(true) || run_.IsDestroyed()) return;
  const DiscoverTimings& t = options_.Timings;
  // The send loop and the retries run on timers armed for their next due item.
  tasks_.Repeat(t.LogInterval, [this]() -> std::optional<TaskGroup::Duration> {
    LogTasks();
    return options_.Timings.LogInterval;
  });
  // Requests queued before the start.
  send_strand_.Post([this] { DrainTaskQueue(); });
}

// The owner is cleared first so readiness callbacks stop posting, then run_ is marked destroyed so
// queued work returns early, then the queues and the task group are closed. Fetches are swapped
// out under fetch_mu_ with fetches_closed_ set, so a fetch created concurrently is not added
// afterwards, and each is closed outside the lock.
void DiscoverConnector::Destroy() {
  // Runs once, whether called explicitly, from the destructor or both.
  if (destroyed_.exchange(true)) return;
  {
    MutexLock lock(ready_hook_->mu);
    ready_hook_->owner = nullptr;
  }
  run_.Destroy();
  task_queue_.Close();
  retry_priority_queue_.Close();
  tasks_.Close();
  std::vector<std::shared_ptr<BuiltinFetch>> fetches;
  {
    MutexLock lock(fetch_mu_);
    fetches_closed_ = true;
    fetches.swap(fetches_);
  }
  for (const auto& fetch : fetches) fetch->Close();
  // The strands have stopped: nothing else touches the current stream now.
  if (current_) {
    current_->CloseStream(true);
    current_.reset();
  }
  // The termination lines are logged only for a connector that was started.
  if (started_.load()) {
    log::Base()->Infof("doSend routine of grpc connector has benn terminated");
    log::Base()->Infof("doRetry routine of grpc connector has benn terminated");
    log::Base()->Infof("doLog routine of grpc connector has benn terminated");
  }
}

SDKStatus DiscoverConnector::RegisterServiceHandler(const ServiceEventHandler& handler) {
  // Adds up to MaxRefreshJitter to the refresh interval: 30 s with a 5 s bound gives 30 to 35 s,
  // spreading the refreshes of many services.
  const Duration interval = handler.RefreshInterval + RandomJitter(options_.Timings.MaxRefreshJitter);
  auto task = std::make_shared<ServiceUpdateTask>(handler.Key, handler.TargetCluster, interval, handler.Handler);
  log::Base()->Debugf("register update task for service {}, update interval {}", handler.Key.String(),
                      FormatGoDuration(interval));
  return AddFirstTask(task, "RegisterServiceHandler");
}

SDKStatus DiscoverConnector::AddFirstTask(const std::shared_ptr<ServiceUpdateTask>& task, const char* caller) {
  log::Base()->Infof("{}, addFirstTask: start to add first task for {}", options_.SDKContextID, task->Key.String());
  // A failed Put, as when Destroy has closed the queue or cancelled the token, is reported as the
  // destroyed state.
  if (run_.IsDestroyed() || !task_queue_.Put(ClientTask{task, task->Key, opAddListener}, run_.Token())) {
    return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "{}: serverConnector has been destroyed", caller));
  }
  log::Base()->Infof("{}, addFirstTask: finish add first task for {}", options_.SDKContextID, task->Key.String());
  if (started_.load()) send_strand_.Post([this] { DrainTaskQueue(); });
  return {};
}

SDKStatus DiscoverConnector::DeRegisterServiceHandler(const ServiceEventKey& key) {
  log::Base()->Infof("{}, DeRegisterServiceHandler: start to add deregister task {}", options_.SDKContextID,
                     key.String());
  // A deregistration carries only the key; DrainTaskQueue erases that key from the task set.
  if (run_.IsDestroyed() || !task_queue_.Put(ClientTask{nullptr, key, opDelListener}, run_.Token())) {
    return Fail(
        NewSDKError(ErrCodeInvalidStateError, nullptr, "DeRegisterServiceHandler: serverConnector has been destroyed"));
  }
  log::Base()->Infof("{}, DeRegisterServiceHandler: finish add deregister task {}", options_.SDKContextID,
                     key.String());
  if (started_.load()) send_strand_.Post([this] { DrainTaskQueue(); });
  return {};
}

std::size_t DiscoverConnector::TaskCount() const {
  MutexLock lock(set_mu_);
  return update_task_set_.size();
}

std::shared_ptr<ServiceUpdateTask> DiscoverConnector::GetTask(const ServiceEventKey& key) const {
  MutexLock lock(set_mu_);
  auto it = update_task_set_.find(key);
  return it == update_task_set_.end() ? nullptr : it->second;
}

// A task with the same key replaces the stored one.
void DiscoverConnector::PutTask(const std::shared_ptr<ServiceUpdateTask>& task) {
  {
    MutexLock lock(set_mu_);
    update_task_set_[task->Key] = task;
  }
  // A task that turned long-running has refreshes to come.
  if (task->longRun.load() == longRunning) ArmSendTick(options_.Timings.SyncInterval);
}

// Copies the tasks under set_mu_ so callers can send and log without holding the lock.
std::vector<std::shared_ptr<ServiceUpdateTask>> DiscoverConnector::Tasks() const {
  std::vector<std::shared_ptr<ServiceUpdateTask>> tasks;
  MutexLock lock(set_mu_);
  tasks.reserve(update_task_set_.size());
  for (const auto& [key, task] : update_task_set_) tasks.push_back(task);
  return tasks;
}

// Runs on the send strand; the zero wait returns as soon as the queue is empty. Adds go through
// ProcessUpdateTask, which skips a task not yet due; removing a key that is absent only skips the
// log.
void DiscoverConnector::DrainTaskQueue() {
  while (auto item = task_queue_.GetFor(std::chrono::milliseconds(0))) {
    if (run_.IsDestroyed()) return;
    if (item->op == opAddListener) {
      ProcessUpdateTask(item->updateTask);
      continue;
    }
    bool removed = false;
    {
      MutexLock lock(set_mu_);
      removed = update_task_set_.erase(item->key) > 0;
    }
    if (removed) {
      log::Base()->Infof("{}, onDelListener: task {} removed from updateTaskSet", options_.SDKContextID,
                         item->key.String());
    }
  }
}

// Keeps only the earliest pending tick. With a tick due in 10 s, arming for 4 s bumps the
// generation and starts a new timer; at 10 s the old timer finds a stale generation and does
// nothing. Arming for 12 s is dropped. A negative delay is clamped to zero.
void DiscoverConnector::ArmSendTick(Duration delay) {
  delay = std::max(delay, Duration::zero());
  const auto at = Executor::Clock::now() + std::chrono::duration_cast<Executor::Duration>(delay);
  std::uint64_t generation = 0;
  {
    MutexLock lock(tick_mu_);
    if (tick_at_ && *tick_at_ <= at) return;
    tick_at_ = at;
    generation = ++tick_generation_;
  }
  // An earlier arming replaces a later one: the later timer finds its generation stale.
  (void)tasks_.After(std::chrono::duration_cast<Executor::Duration>(delay), [this, generation] {
    {
      MutexLock lock(tick_mu_);
      if (generation != tick_generation_) return;
      // Clearing the time lets the next ArmSendTick arm at any time.
      tick_at_.reset();
    }
    // OnTick runs on the send strand, in order with DrainTaskQueue and the stream handling posted
    // there.
    send_strand_.Post([this] { OnTick(); });
  });
}

// Returns the time until the earliest of: each idle long-running task's next refresh (now when it
// was never updated), the stream's idle limit and each sent pending task's time-out. A due time
// already past yields a negative duration; OnTick raises it to SyncInterval.
std::optional<Duration> DiscoverConnector::NextRound() const {
  const auto now = clock::Now();
  std::optional<clock::TimePoint> due;
  auto consider = [&](clock::TimePoint at) { due = due ? std::min(*due, at) : at; };
  // Past the limit, not at it: the checks compare with "longer than".
  const Duration margin = std::chrono::milliseconds(1);
  for (const auto& task : Tasks()) {
    if (task->longRun.load() != longRunning) continue;
    if (current_ && current_->HasPendingTask(task->Key)) continue;  // its time-out is counted below
    consider(task->lastUpdateTime.IsSet() ? task->lastUpdateTime.Get() + task->updateInterval : now);
  }
  if (current_) {
    const auto last_recv = current_->LastRecvTime();
    // With a last receive at t and an idle limit of 60 s, the stream is due at t + 60.001 s.
    consider(last_recv + IdleLimit() + margin);
    for (const auto& task : current_->PendingTasks()) {
      if (!task->msgSendTime.IsSet()) continue;
      // CheckCurrentStream ends the stream only when both the send and the last receive are older
      // than the time-out, so the later of the two counts.
      consider(std::max(task->msgSendTime.Get(), last_recv) + options_.MessageTimeout + margin);
    }
  }
  if (!due) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*due - now);
}

// The stream is checked first, so a stream that has ended or was closed here is not reused by the
// refreshes below.
void DiscoverConnector::OnTick() {
  if (run_.IsDestroyed()) return;
  CheckCurrentStream();
  const auto now = clock::Now();
  for (const auto& task : Tasks()) {
    if (task->longRun.load() != longRunning || !task->NeedUpdate(now)) continue;
    // A refresh still awaiting its answer is not sent again: the time-out
    // check ends the stream when the answer is overdue, and resending would
    // only restart the task's clock and stack duplicate pending entries.
    if (current_ && current_->HasPendingTask(task->Key)) continue;
    log::Base()->Debugf("start to update task {}, update interval {}", task->String(),
                        FormatGoDuration(task->updateInterval));
    ProcessUpdateTask(task);
    // A register request arriving mid-scan stops the scan, so new services are not held up by a
    // long refresh round.
    if (task_queue_.size() > 0) {
      log::Base()->Infof("firstTask received, now breakthrough updateTasks");
      break;
    }
  }
  // First requests that arrived during the scan go next.
  DrainTaskQueue();
  // With nothing due (no live task, no stream) the loop sleeps until a task or a stream needs it.
  if (const auto next = NextRound()) ArmSendTick(std::max<Duration>(*next, options_.Timings.SyncInterval));
}

// An ended stream is dropped without closing. Every sent pending task older than MessageTimeout is
// reported as a timeout on each check while it stays overdue. The stream is closed when every sent
// task is overdue and nothing has arrived for MessageTimeout, when its connection is being
// switched, or when it has been idle beyond IdleLimit.
void DiscoverConnector::CheckCurrentStream() {
  if (!current_) return;
  if (current_->IsEnded()) {
    current_.reset();
    return;
  }
  const auto now = clock::Now();
  const ConnID& conn_id = current_->Conn()->GetConnID();
  bool all_timeout = false;
  const auto pending = current_->PendingTasks();
  int with_send_time = 0;
  int timed_out = 0;
  for (const auto& task : pending) {
    if (!task->msgSendTime.IsSet()) continue;
    ++with_send_time;
    const auto age = std::chrono::duration_cast<Duration>(now - task->msgSendTime.Get());
    if (age > options_.MessageTimeout) {
      ++timed_out;
      options_.ConnManager->ReportFail(ErrorCodeRpcTimeout, age, conn_id);
      log::Base()->Infof("{}, allTaskTimeout: task {} timeout, sendTime {}, now {}", options_.SDKContextID,
                         task->String(), task->msgSendTime.String(), LocalTimeText(now));
    }
  }
  const auto since_recv = std::chrono::duration_cast<Duration>(now - current_->LastRecvTime());
  // With 3 sent tasks of which 2 are overdue nothing is terminated; with no sent task the
  // condition never holds.
  if (with_send_time > 0 && timed_out == with_send_time && since_recv > options_.MessageTimeout) {
    all_timeout = true;
    log::Base()->Infof("{}, allTaskTimeout: timeout on connection {}, connection lastRecv time is {}",
                       options_.SDKContextID, current_->Conn()->String(), FormatGoDuration(since_recv));
    log::Base()->Warnf("connection {}({}) reqID {} has pending tasks after timeout {}, start to terminate",
                       current_->Conn()->String(), conn_id.Address, current_->ReqID(),
                       FormatGoDuration(options_.MessageTimeout));
    current_->MarkError();
    options_.ConnManager->ReportConnectionDown(conn_id);
  }
  const bool switched = current_->Conn()->IsLazyDestroy();
  if (switched) {
    log::Base()->Infof("{}, client connection {} has switched", options_.SDKContextID, current_->Conn()->String());
  }
  if (switched || all_timeout) {
    log::Base()->Infof("trigger clear idle client, hasSwitchedClient({}) allTaskTimeout({})", switched, all_timeout);
  }
  // An idle stream is marked in error and closed, but its connection is not reported down, unlike
  // the all-timeout case.
  const bool idle = since_recv > IdleLimit();
  if (idle) current_->MarkError();
  if (switched || all_timeout || idle) {
    current_->CloseStream(true);
    current_.reset();
  }
}

// With ConnectionIdleTimeout 60 s and one live task refreshing every 120 s, a 1 s SyncInterval and
// a 2 s MessageTimeout, the limit is 123 s.
Duration DiscoverConnector::IdleLimit() const {
  // A stream that serves live tasks hears from the server once per refresh:
  // it is idle only when it stays silent longer than the longest refresh
  // round (interval, the send loop's tick, the answer's time), so it is not
  // closed, and its connection reported down, between two refreshes.
  Duration limit = options_.ConnectionIdleTimeout;
  for (const auto& task : Tasks()) {
    if (task->longRun.load() != longRunning) continue;
    limit = std::max(limit, task->updateInterval + options_.Timings.SyncInterval + options_.MessageTimeout);
  }
  return limit;
}

// A task not yet due is skipped; builtin tasks take the one-shot fetch, all others the shared
// stream.
void DiscoverConnector::ProcessUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task) {
  if (!task->NeedUpdate(clock::Now())) return;
  log::Base()->Debugf("start to process task {}", task->String());
  if (task->TargetCluster() != ClusterTypeBuiltin) {
    AsyncUpdateTask(task);
    return;
  }
  // The fetch may take up to the message time-out for its answer: it runs beside
  // the send loop, so the other services' requests and refreshes go on meanwhile.
  (void)tasks_.Post([this, task] { SyncUpdateTask(task); });
}

// The outcome is handled on the send strand, in order with the send loop. On success the task
// moves to the discover cluster, so later refreshes use the shared stream; a failure retries as
// not-ready.
void DiscoverConnector::AfterSyncUpdate(const std::shared_ptr<ServiceUpdateTask>& task, SDKStatus st) {
  (void)send_strand_.Post([this, task, st = std::move(st)] {
    if (run_.IsDestroyed()) return;
    if (!st.ok()) {
      RetryUpdateTask(task, st.error(), true);
      return;
    }
    task->SetTargetCluster(std::string(ClusterTypeDiscover));
    // The swap succeeds only from firstTask; a task in any other state keeps it.
    task->CompareAndSwapState(firstTask, longRunning);
    PutTask(task);
  });
}

// The type comes from the event type, the revision and business from the handler; the JSON dump is
// built only when debug logging is on.
v1::DiscoverRequest DiscoverConnector::BuildRequest(const ServiceUpdateTask& task) const {
  v1::DiscoverRequest request;
  request.set_type(localregistry::DiscoverTypeOfEvent(task.Key.Type));
  auto* service = request.mutable_service();
  service->mutable_name()->set_value(task.Key.ServiceKey.Service);
  service->mutable_namespace_()->set_value(task.Key.ServiceKey.Namespace);
  service->mutable_revision()->set_value(task.handler->GetRevision());
  service->mutable_business()->set_value(task.handler->GetBusiness());
  const auto logger = log::Network();
  if (logger->IsLevelEnabled(log::DebugLog)) logger->Debugf("discover request to send is {}", Json(request));
  return request;
}

// Without a value context the location counts as initialised.
bool DiscoverConnector::LocationInited() const {
  if (options_.ValueCtx == nullptr) return true;
  return options_.ValueCtx->GetCurrentLocation().Status != LocationInit;
}

// Runs on the task group, not the send strand. Each fetch gets its own strand on the group and is
// listed in fetches_ unless Destroy has already closed them. Its end comes from the answer, the
// stream's end or a guard timer, whichever claims it first; a failure to get a connection, create
// the stream or send is handed to AfterSyncUpdate directly.
void DiscoverConnector::SyncUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task) {
  const std::string target = task->TargetCluster();
  auto acquired = options_.ConnManager->GetConnection(kDiscoverOp, target);
  if (!acquired.ok()) {
    AfterSyncUpdate(task, Fail(NewSDKError(ErrCodeNetworkError, ErrorCause::Text(acquired.error().message()),
                                           "fail to get connection, opKey {}", kDiscoverOp)));
    return;
  }
  auto fetch = std::make_shared<BuiltinFetch>();
  fetch->task = task;
  fetch->conn = std::move(*acquired);
  fetch->req_id = NewRequestID(kReqIDPrefixDiscover);
  fetch->finish = std::make_shared<Strand>(tasks_);
  {
    MutexLock lock(fetch_mu_);
    if (!fetches_closed_) fetches_.push_back(fetch);
  }
  // A closed group runs nothing more: the fetch is only let go then.
  auto finish = [this, fetch](DiscoverResponsePtr response, std::string end) {
    if (!fetch->Claim()) return;
    const bool queued = fetch->finish->Post([this, fetch, response = std::move(response), end = std::move(end)] {
      FinishSyncUpdate(fetch, response, end);
    });
    // When the group is closed the post fails and the fetch is closed here, so its connection is
    // still released.
    if (!queued) fetch->Close();
  };
  DiscoverStreamObserver observer{
      .OnResponse = [finish](DiscoverResponsePtr response) { finish(std::move(response), ""); },
      .OnEnd = [finish](const std::string& error) { finish(nullptr, error.empty() ? std::string("EOF") : error); }};
  // The stream is given MessageTimeout as its own time-out, unlike the shared stream opened with
  // zero.
  auto stream = options_.CreateClient(
      DiscoverClientCreatorArgs{fetch->req_id, options_.AuthToken, fetch->conn, options_.MessageTimeout},
      std::move(observer));
  if (!stream.ok()) {
    // If a callback has already claimed the fetch, that path owns the outcome and this one only
    // returns.
    if (fetch->Claim()) {
      fetch->Close();
      AfterSyncUpdate(
          task, Fail(NewSDKError(ErrCodeNetworkError, ErrorCause::Text(stream.error().message()),
                                 "fail to create stream for {}, reqID {}", fetch->conn->String(), fetch->req_id)));
    }
    return;
  }
  // If Destroy closed the fetch meanwhile, SetStream cancels the stream instead of keeping it.
  fetch->SetStream(*stream);
  log::Base()->Debugf("sync stream {} created, connection {}, timeout {}", fetch->req_id, fetch->conn->String(),
                      FormatGoDuration(options_.MessageTimeout));
  const v1::DiscoverRequest request = BuildRequest(*task);
  task->msgSendTime.Set(clock::Now());
  task->totalRequests.fetch_add(1);
  if (!(*stream)->Send(request)) {
    // A send failure is reported only when no callback has claimed the fetch first.
    if (!fetch->Claim()) return;
    log::Base()->Errorf("fail to send request for service {}, error is {}", task->Key.String(), "stream closed");
    fetch->Close();
    AfterSyncUpdate(task, Fail(NewSDKError(ErrCodeNetworkError, nullptr, "fail to send request for service {}",
                                           task->Key.String())));
    return;
  }
  // The stream's own deadline ends it; the margin only guards against a lost end.
  (void)tasks_.After(options_.MessageTimeout + std::chrono::seconds(1),
                     [finish] { finish(nullptr, "deadline exceeded"); });
}

// Runs on the fetch's strand. The stream and connection are let go first and the fetch is removed
// from fetches_. No response means the stream ended, with end as the cause; an invalid response
// fails as such; otherwise the handler receives the event before success is reported.
void DiscoverConnector::FinishSyncUpdate(const std::shared_ptr<BuiltinFetch>& fetch, DiscoverResponsePtr response,
                                         const std::string& end) {
  fetch->Close();
  {
    MutexLock lock(fetch_mu_);
    std::erase(fetches_, fetch);
  }
  const auto& task = fetch->task;
  const auto& conn = fetch->conn;
  const ConnID& id = conn->GetConnID();
  if (!response) {
    AfterSyncUpdate(task, Fail(NewSDKError(ErrCodeNetworkError, ErrorCause::Text(end),
                                           "error while receiving from {}({}), reqID {}", conn->String(), id.Address,
                                           fetch->req_id)));
    return;
  }
  if (auto invalid = localregistry::ValidateMessage(nullptr, *response)) {
    AfterSyncUpdate(
        task, Fail(NewSDKError(ErrCodeInvalidResponse, ErrorCause::Text(invalid->Error()),
                               "invalid response from {}({}), reqID {}", conn->String(), id.Address, fetch->req_id)));
    return;
  }
  LogResponse(response, conn->String(), id.Address, task->Key);
  auto [event, code] = ResponseToEvent(task->Key, response, id.Address);
  (void)code;
  task->successUpdates.fetch_add(1);
  task->handler->OnServiceUpdate(event);
  AfterSyncUpdate(task, {});
}

// Runs on the send strand. When the connection manager or the location is not ready the task
// retries as not-ready. Once both are ready, recheck_pause_ is reset so the next readiness wait
// restarts its back-off at RetryTick.
void DiscoverConnector::AsyncUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task) {
  if (!options_.ConnManager->IsReady()) {
    RetryUpdateTask(task, NewSDKError(ErrCodeInvalidStateError, nullptr, "discover is not ready"), true);
    return;
  }
  if (!LocationInited()) {
    RetryUpdateTask(task, NewSDKError(ErrCodeInvalidStateError, nullptr, "location info is not inited"), true);
    return;
  }
  {
    MutexLock lock(ready_mu_);
    recheck_pause_ = std::chrono::milliseconds(0);
  }
  const v1::DiscoverRequest request = BuildRequest(*task);
  std::shared_ptr<StreamingClient> stream;
  // The shared stream is reused when it has not ended and accepts the task; otherwise NewStream
  // opens one, and when that fails it has already scheduled the retry.
  if (current_ && !current_->IsEnded() && current_->AddPendingTask(task, false)) {
    stream = current_;
  } else {
    stream = NewStream(task);
    if (!stream) return;
  }
  log::Base()->Debugf("send request(id={}) to {} for service {}", stream->ReqID(), stream->Conn()->String(),
                      task->Key.String());
  task->msgSendTime.Set(clock::Now());
  const int state = task->longRun.load();
  if (state == firstTask || state == retryTask) {
    log::Base()->Infof("{}, asyncUpdateTask: start to send request for {} from streamingClient {}",
                       options_.SDKContextID, task->Key.String(), stream->String());
  }
  task->totalRequests.fetch_add(1);
  // The task stays pending after a failed send, leaving the time-out check to end the stream.
  if (!stream->Send(request)) {
    // The task stays pending; the time-out check ends the stream.
    log::Base()->Errorf("{}, asyncUpdateTask: fail to send request for service {} from streamingClient {}, error is {}",
                        options_.SDKContextID, task->Key.String(), stream->String(), "stream closed");
  }
}

// On success the new stream becomes current_, holds the task as pending and arms a tick. On
// failure a connection that was acquired is reported down and released, the task retries after
// TaskRetryInterval and the handler gets an error event; nullptr is returned.
std::shared_ptr<StreamingClient> DiscoverConnector::NewStream(const std::shared_ptr<ServiceUpdateTask>& task) {
  const std::string target = task->TargetCluster();
  const std::string req_id = NewRequestID(kReqIDPrefixDiscover);
  std::shared_ptr<Connection> conn;
  SDKErrorPtr cause;
  auto acquired = options_.ConnManager->GetConnection(kDiscoverOp, target);
  if (!acquired.ok()) {
    log::Base()->Errorf("{}, newStream: fail to get connection of {}, err {}", options_.SDKContextID, target,
                        acquired.error().message());
    cause = NewSDKError(ErrCodeNetworkError, ErrorCause::Text(acquired.error().message()),
                        "fail to get connection, opKey {}", kDiscoverOp);
  } else {
    conn = std::move(*acquired);
    auto client = std::make_shared<StreamingClient>(*this, tasks_, conn, req_id);
    auto opened = client->Open(options_.CreateClient,
                               DiscoverClientCreatorArgs{req_id, options_.AuthToken, conn, Duration::zero()});
    if (opened.ok()) {
      log::Base()->Infof("{}, stream {} created, connection {}, timeout {}", options_.SDKContextID, req_id,
                         conn->String(), FormatGoDuration(options_.ConnectionIdleTimeout));
      log::Base()->Infof("{}, receiveAndNotify of streamingClient {} start to receive message", options_.SDKContextID,
                         client->String());
      (void)client->AddPendingTask(task, true);
      current_ = client;
      // The new stream has its time-out and idle checks to come.
      ArmSendTick(options_.Timings.SyncInterval);
      return client;
    }
    log::Base()->Errorf("{}, newStream: fail to get streaming client from {}, reqID {}, err {}", options_.SDKContextID,
                        conn->String(), req_id, opened.error().message());
    cause = NewSDKError(ErrCodeNetworkError, ErrorCause::Text(opened.error().message()), "fail to create stream");
    options_.ConnManager->ReportConnectionDown(conn->GetConnID());
    conn->Release(kDiscoverOp);
  }
  log::Base()->Errorf("fail to create stream for service {}, error is {}", task->Key.String(), cause->Error());
  auto error =
      NewSDKError(ErrCodeNetworkError, cause, "fail to GetInstances for {}, reqID {}", task->Key.String(), req_id);
  RetryUpdateTask(task, error, false);
  task->handler->OnServiceUpdate(
      ServiceEvent{task->Key, nullptr, std::make_shared<const SDKError>(ErrCodeInvalidServerResponse, error, "")});
  return nullptr;
}

// The response becomes the event's value when its code divided by RetCodeDivFactor equals
// SuccessRetCode or it is NotFoundResource; otherwise the event carries a server error built from
// the code and info. The mapped RPC error code is returned beside the event.
std::pair<ServiceEvent, ErrCode> DiscoverConnector::ResponseToEvent(const ServiceEventKey& key,
                                                                    DiscoverResponsePtr response,
                                                                    const std::string& address) const {
  const std::uint32_t code = response->code().value();
  const ErrCode class_code = ConvertServerErrorToRpcError(code);
  ServiceEvent event{key, nullptr, nullptr};
  if (code / RetCodeDivFactor == SuccessRetCode || code == v1::NotFoundResource) {
    event.Value = std::move(response);
  } else {
    const std::string info = response->info().value();
    log::Base()->Errorf("server error received, code {}, info: {}", code, info);
    event.Error = NewServerSDKError(code, info, nullptr, "server error from {}: {}", address, info);
  }
  return {std::move(event), class_code};
}

void DiscoverConnector::LogResponse(const DiscoverResponsePtr& response, const std::string& conn,
                                    const std::string& address, const ServiceEventKey& key) const {
  const auto logger = log::Network();
  if (!logger->IsLevelEnabled(log::DebugLog)) return;
  // Responses larger than maxLogMsgSize are logged by size only.
  if (response->ByteSizeLong() > maxLogMsgSize) {
    logger->Debugf("received response from {}({}), service {}: message size exceed {}", conn, address, key.String(),
                   maxLogMsgSize);
    return;
  }
  logger->Debugf("received response from {}({}), service {}: \n{}", conn, address, key.String(), Json(*response));
}

// Runs under the task's retryLock, the lock ScheduleRetry takes. Only a first task is retried: it
// becomes retryTask with a deadline, is stored, and is woken by readiness when not ready or by a
// timer after the retry interval.
void DiscoverConnector::RetryUpdateTask(const std::shared_ptr<ServiceUpdateTask>& task, const SDKErrorPtr& error,
                                        bool not_ready) {
  const std::string error_text = error ? error->Error() : "<nil>";
  MutexLock lock(task->retryLock);
  if (task->longRun.load() != firstTask) {
    log::Base()->Warnf("skip retry: not first task {} for error {}", task->String(), error_text);
    // A task in any other state is not retried; NextRound counts its next refresh from this time.
    task->lastUpdateTime.Set(clock::Now());
    return;
  }
  task->longRun.store(retryTask);
  log::Base()->Warnf("retry: task {} for error {}", task->String(), error_text);
  const auto delay = not_ready ? options_.Timings.NotReadyRetryInterval : options_.Timings.TaskRetryInterval;
  task->retryDeadline.Set(clock::Now() + delay);
  PutTask(task);
  if (not_ready) {
    WaitForReadiness();
  } else {
    (void)tasks_.After(std::chrono::duration_cast<Executor::Duration>(delay), [this, task] { ScheduleRetry(task); });
  }
  // Builtin tasks are also queued for an immediate priority pass; TryPut fails when the queue is
  // full, and then only the other wake-ups remain. The drain runs ScheduleRetry for each key still
  // registered.
  if (task->TargetCluster() == ClusterTypeBuiltin && retry_priority_queue_.TryPut(task->Key)) {
    tasks_.Post([this] {
      while (auto key = retry_priority_queue_.GetFor(std::chrono::milliseconds(0))) {
        log::Base()->Infof("retry: start add priority task {}", key->String());
        if (auto found = GetTask(*key)) ScheduleRetry(found);
      }
    });
  }
}

// ScheduleRetry ignores tasks not in the retry state, so calling it for all tasks is harmless.
void DiscoverConnector::RescheduleRetries() {
  for (const auto& task : Tasks()) ScheduleRetry(task);
}

// Each readiness hook is registered at most once per connector. wake goes through a weak
// ReadyHook, so a callback after the connector is gone, or after Destroy cleared the owner, posts
// nothing. At most one recheck timer runs; its pause doubles from RetryTick up to the larger of
// NotReadyMaxPause and RetryTick: with 100 ms and 1 s that is 100, 200, 400, 800, 1000, 1000 ms.
void DiscoverConnector::WaitForReadiness() {
  // Runs RescheduleRetries on the connector's executor, unless it is gone.
  auto wake = [hook = std::weak_ptr<ReadyHook>(ready_hook_)] {
    auto held = hook.lock();
    if (!held) return;
    MutexLock lock(held->mu);
    if (held->owner != nullptr) (void)held->owner->tasks_.Post([owner = held->owner] { owner->RescheduleRetries(); });
  };
  bool hook_manager = false;
  bool hook_location = false;
  bool arm_recheck = false;
  std::chrono::milliseconds pause{0};
  {
    MutexLock lock(ready_mu_);
    if (!options_.ConnManager->IsReady() && !manager_hooked_) hook_manager = manager_hooked_ = true;
    if (options_.ValueCtx != nullptr && !LocationInited() && !location_hooked_) {
      hook_location = location_hooked_ = true;
    }
    if (!recheck_armed_) {
      recheck_armed_ = arm_recheck = true;
      recheck_pause_ =
          recheck_pause_.count() == 0
              ? options_.Timings.RetryTick
              : std::min(recheck_pause_ * 2, std::max(options_.Timings.NotReadyMaxPause, options_.Timings.RetryTick));
      pause = recheck_pause_;
    }
  }
  // Both become ready once and stay so: one notification each is all it takes.
  if (hook_manager) options_.ConnManager->CallWhenReady(wake);
  if (hook_location) options_.ValueCtx->CallWhenLocationInited(wake);
  if (arm_recheck) {
    // The back-up for a readiness nobody announces; it backs off while nothing changes.
    (void)tasks_.After(pause, [this] {
      {
        MutexLock lock(ready_mu_);
        recheck_armed_ = false;
      }
      RescheduleRetries();
    });
  }
}

// The swap from retryTask to firstTask lets only one of the timer, readiness wake, recheck or
// priority pass requeue the task. A wake before the deadline still waits for the rest of the
// delay; a wake after it queues the task at once.
void DiscoverConnector::ScheduleRetry(const std::shared_ptr<ServiceUpdateTask>& task) {
  MutexLock lock(task->retryLock);
  if (!task->CompareAndSwapState(retryTask, firstTask)) return;
  log::Base()->Infof("retry: start schedule task {}", task->String());
  const auto remaining = task->retryDeadline.Get() - clock::Now();
  auto add = [this, task] {
    if (run_.IsDestroyed()) {
      log::Base()->Infof("{}, context done, exit retry", options_.SDKContextID);
      return;
    }
    // Errors here carry "RegisterServiceHandler" as the caller.
    if (AddFirstTask(task, "RegisterServiceHandler").ok()) {
      log::Base()->Infof("retry: success schedule task {}", task->String());
    }
  };
  if (remaining <= clock::TimePoint::duration::zero()) {
    add();
  } else {
    tasks_.After(std::chrono::duration_cast<Executor::Duration>(remaining), add);
  }
}

// Logs only tasks never updated or stale for more than three intervals: with a 10 s interval, a
// task last updated 35 s ago is logged, one updated 25 s ago is skipped.
void DiscoverConnector::LogTasks() {
  const auto now = clock::Now();
  for (const auto& task : Tasks()) {
    if (task->lastUpdateTime.IsSet() && now - task->lastUpdateTime.Get() <= 3 * task->updateInterval) continue;
    log::Base()->Infof("{}, doLog: task {}, msgSendTime {}, lastUpdateTime {}, requestsSent {}, successUpdates {}",
                       options_.SDKContextID, task->String(), task->msgSendTime.String(), task->lastUpdateTime.String(),
                       task->totalRequests.load(), task->successUpdates.load());
  }
}

}  // namespace corvane::serverconnector
