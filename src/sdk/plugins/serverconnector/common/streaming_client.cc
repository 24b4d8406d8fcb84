/*
 * Runs the receive side of one shared Discover stream. Open routes the stream's answers and its
 * end onto the receive strand. AddPendingTask records the tasks whose answers are awaited, and
 * OnResponse matches each answer to its task by namespace, service and event type, reports success
 * and passes the event to the task's handler. When the stream breaks or an answer fails
 * validation, EndLoop reports the connection down and empties the pending map for good. It then
 * sends every task still pending to the connector's retry procedure and to its handler as a
 * failure. CloseStream is the one place that cancels the call and releases the connection, and it
 * acts only once.
 */
#include "sdk/plugins/serverconnector/common/streaming_client.h"

#include <fmt/format.h>

#include "corvane/base/duration_text.h"
#include "corvane/base/mutex.h"
#include "corvane/log.h"
#include "sdk/model/pb/discover_message.h"
#include "sdk/plugins/serverconnector/common/discover_connector.h"

namespace corvane::serverconnector {
namespace {

constexpr std::string_view kDiscoverOp = "Discover";

// The time a task's request took, as reported to the connection manager: with no send time
// recorded it counts as maxConnTimeout (100 ms); otherwise it is now minus the send time, e.g.
// sent at t and answered at t+40 ms gives 40 ms.
Duration SinceSend(const ServiceUpdateTask& task, clock::TimePoint now) {
  if (!task.msgSendTime.IsSet()) return maxConnTimeout;
  return std::chrono::duration_cast<Duration>(now - task.msgSendTime.Get());
}

}  // namespace

StreamingClient::StreamingClient(DiscoverConnector& connector, TaskGroup& group, std::shared_ptr<Connection> conn,
                                 std::string req_id)
    : connector_(connector), recv_strand_(group), conn_(std::move(conn)), req_id_(std::move(req_id)) {}

std::string StreamingClient::String() const {
  return fmt::format("{{reqID: {}, connection: {}}}", req_id_, conn_->String());
}

Status StreamingClient::Open(const DiscoverStreamFactory& factory, const DiscoverClientCreatorArgs& args) {
  // The observer keeps this client alive until the stream is over (the stream
  // drops its observer then), so the end of a closed stream still reaches its
  // pending tasks. Posting to a closed group does nothing, so nothing runs
  // after the connector's Destroy.
  std::shared_ptr<StreamingClient> self = shared_from_this();
  DiscoverStreamObserver observer{
      .OnResponse =
          [self](DiscoverResponsePtr response) {
            self->recv_strand_.Post([self, response = std::move(response)] { self->OnResponse(response); });
          },
      .OnEnd = [self](const std::string& error) { self->recv_strand_.Post([self, error] { self->OnEnd(error); }); }};
  // Stamped before the stream exists, so LastRecvTime measures silence from the opening and not
  // from the unset zero value.
  last_recv_time_.Set(clock::Now());
  auto stream = factory(args, std::move(observer));
  // On failure stream_ stays unset; CloseStream checks for that before close-send and cancel.
  if (!stream.ok()) return Fail(stream.error());
  stream_ = std::move(stream).value();
  return {};
}

bool StreamingClient::AddPendingTask(const std::shared_ptr<ServiceUpdateTask>& task, bool log_new_stream) {
  const std::string& sdk_id = connector_.options_.SDKContextID;
  MutexLock lock(mu_);
  // After the stream ended or EndLoop reset the map, no task is taken, so the caller must place
  // the task elsewhere.
  if (IsEnded() || !pending_tasks_) return false;
  const int state = task->longRun.load();
  if (state == firstTask || state == retryTask) {
    if (log_new_stream) {
      log::Base()->Infof("{}, newStream: add first or retry task {} to new streamingClient {} pendingTasks", sdk_id,
                         task->String(), String());
    } else {
      log::Base()->Infof(
          "{}, checkStreamingClientAvailable: add first or retry task {} to streamingClient {} pendingTasks", sdk_id,
          task->String(), String());
    }
  }
  // A second task for the same key is logged as an error but still replaces the first, so only the
  // newest one receives the answer.
  if (auto it = pending_tasks_->find(task->Key); it != pending_tasks_->end()) {
    log::Base()->Errorf(
        "{}, checkStreamingClientAvailable: add exist task {} to client {}, whose msgSendTime is {}, lastUpdateTime is "
        "{}",
        sdk_id, task->String(), String(), it->second->msgSendTime.String(), it->second->lastUpdateTime.String());
  }
  (*pending_tasks_)[task->Key] = task;
  return true;
}

std::vector<std::shared_ptr<ServiceUpdateTask>> StreamingClient::PendingTasks() const {
  std::vector<std::shared_ptr<ServiceUpdateTask>> tasks;
  MutexLock lock(mu_);
  if (!pending_tasks_) return tasks;
  for (const auto& [key, task] : *pending_tasks_) tasks.push_back(task);
  return tasks;
}

bool StreamingClient::HasPendingTask(const ServiceEventKey& key) const {
  MutexLock lock(mu_);
  return pending_tasks_ && pending_tasks_->count(key) > 0;
}

bool StreamingClient::CloseStream(bool close_send) {
  bool expected = false;
  // Only the first caller gets past the exchange; later calls return false, which OnEnd uses to
  // tell whether the stream was still open.
  if (!end_stream_.compare_exchange_strong(expected, true)) return false;
  const std::string& sdk_id = connector_.options_.SDKContextID;
  const ConnID& id = conn_->GetConnID();
  if (close_send && stream_) {
    log::Base()->Debugf("{}, connection {}({}) reqID {} start to closeSend", sdk_id, conn_->String(), id.Address,
                        req_id_);
    stream_->CloseSend();
  }
  log::Base()->Debugf("{}, cancel stream {}, connection {}", sdk_id, req_id_, conn_->String());
  // The call ends before its connection may close.
  if (stream_) stream_->Cancel();
  conn_->Release(kDiscoverOp);
  return true;
}

void StreamingClient::OnResponse(const DiscoverResponsePtr& response) {
  // After EndLoop, callbacks already queued on the strand are dropped, so no task is handled
  // twice.
  if (loop_ended_) return;
  last_recv_time_.Set(clock::Now());
  const ConnID& id = conn_->GetConnID();
  // An answer that fails validation closes the stream without close-send and ends the loop with
  // the validation code, so every pending task is retried.
  if (auto invalid = localregistry::ValidateMessage(nullptr, *response)) {
    const bool closed = CloseStream(false);
    (void)closed;
    EndLoop(NewSDKError(ErrCodeInvalidResponse, ErrorCause::Text(invalid->Error()),
                        "invalid response from {}({}), reqID {}", conn_->String(), id.Address, req_id_),
            invalid->Code);
    return;
  }
  const auto event_type = localregistry::EventTypeOfDiscover(response->type());
  // A response type with no known event falls back to EventInstances, so it is matched against the
  // instances task of that service.
  const ServiceEventKey key{{response->service().namespace_().value(), response->service().name().value()},
                            event_type.value_or(EventInstances)};
  connector_.LogResponse(response, conn_->String(), id.Address, key);
  std::shared_ptr<ServiceUpdateTask> task;
  {
    // The task is taken out under the lock, so a second answer for the same key finds nothing and
    // is only logged.
    MutexLock lock(mu_);
    if (pending_tasks_) {
      if (auto it = pending_tasks_->find(key); it != pending_tasks_->end()) {
        task = it->second;
        pending_tasks_->erase(it);
      }
    }
  }
  if (!task) {
    log::Base()->Errorf("{}, can not get task {} from streamingClient {} pendingTask", connector_.options_.SDKContextID,
                        key.String(), String());
    return;
  }
  const auto now = clock::Now();
  task->lastUpdateTime.Set(now);
  task->successUpdates.fetch_add(1);
  auto [event, code] = connector_.ResponseToEvent(task->Key, response, id.Address);
  connector_.options_.ConnManager->ReportSuccess(code, SinceSend(*task, now), id);
  task->handler->OnServiceUpdate(event);
  // Only a first-request task becomes long running and goes to PutTask; a retry task fails the
  // swap and keeps its state.
  if (task->CompareAndSwapState(firstTask, longRunning)) {
    log::Base()->Infof("serviceEvent {} update has been scheduled, interval {}", task->Key.String(),
                       FormatGoDuration(task->updateInterval));
    connector_.PutTask(task);
  }
}

void StreamingClient::OnEnd(const std::string& error) {
  if (loop_ended_) return;
  const std::string text = error.empty() ? "EOF" : error;
  log::Base()->Errorf("{}, receiveAndNotify: fail to receive message from connection {}, streamingClient {}, err {}",
                      connector_.options_.SDKContextID, conn_->String(), String(), text);
  const bool closed = CloseStream(false);
  // If this call closed the stream, the server ended it unasked and it counts as an invalid server
  // response; if it was already closed after MarkError it counts as an RPC time-out; otherwise it
  // was closed on purpose and 0 reports nothing.
  const ErrCode report_code = closed ? ErrCodeInvalidServerResponse : (has_error_.load() ? ErrorCodeRpcTimeout : 0);
  EndLoop(NewSDKError(ErrCodeInvalidResponse, ErrorCause::Text(text), "invalid response from {}({}), reqID {}",
                      conn_->String(), conn_->GetConnID().Address, req_id_),
          report_code);
}

// loop_ended_ is set first so later strand callbacks return early; resetting pending_tasks_ makes
// AddPendingTask and HasPendingTask refuse from now on.
void StreamingClient::EndLoop(const SDKErrorPtr& error, ErrCode report_code) {
  loop_ended_ = true;
  ConnectionManager& manager = *connector_.options_.ConnManager;
  manager.ReportConnectionDown(conn_->GetConnID());
  std::map<ServiceEventKey, std::shared_ptr<ServiceUpdateTask>> pending;
  {
    MutexLock lock(mu_);
    if (pending_tasks_) pending.swap(*pending_tasks_);
    pending_tasks_.reset();
  }
  const auto now = clock::Now();
  for (const auto& [key, task] : pending) {
    // With code 0 nothing is charged to the connection, yet each task still goes to retry and its
    // handler gets an event without data carrying an error with that code.
    if (report_code != 0) manager.ReportFail(report_code, SinceSend(*task, now), conn_->GetConnID());
    connector_.RetryUpdateTask(task, error, false);
    task->handler->OnServiceUpdate(
        ServiceEvent{task->Key, nullptr, std::make_shared<const SDKError>(report_code, ErrorCause(error), "")});
  }
  log::Base()->Infof("{}, receiveAndNotify of streamClient {} terminated", connector_.options_.SDKContextID, String());
}

}  // namespace corvane::serverconnector
