// StreamingClient: one Discover stream shared by the update tasks of a
// DiscoverConnector. It keeps the tasks whose answers are pending, matches
// every answer to its task by namespace, service and kind, and when the stream
// ends hands every task still pending back to its handler as a failure and to
// the retry procedure. Its receive side runs on a strand of the connector's
// task group, so nothing of it runs after the connector's Destroy.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/plugins/serverconnector/common/discover_stream.h"
#include "sdk/plugins/serverconnector/common/update_task.h"

namespace corvane::serverconnector {

class DiscoverConnector;

class StreamingClient : public std::enable_shared_from_this<StreamingClient> {
 public:
  StreamingClient(DiscoverConnector& connector, TaskGroup& group, std::shared_ptr<Connection> conn, std::string req_id);

  // Opens the stream through the connector's factory; the stream's answers then arrive on the receive strand.
  Status Open(const DiscoverStreamFactory& factory, const DiscoverClientCreatorArgs& args);

  // Adds a task whose answer is awaited; false when the stream accepts no more tasks.
  bool AddPendingTask(const std::shared_ptr<ServiceUpdateTask>& task, bool log_new_stream);
  bool Send(const v1::DiscoverRequest& request) { return stream_->Send(request); }
  // Closes the stream once (with close-send when asked); true for the call that closed it.
  bool CloseStream(bool close_send);

  bool IsEnded() const { return end_stream_.load(); }
  void MarkError() { has_error_.store(true); }
  clock::TimePoint LastRecvTime() const { return last_recv_time_.Get(); }
  // Pending tasks with a send time, for the time-out check.
  std::vector<std::shared_ptr<ServiceUpdateTask>> PendingTasks() const;
  // True while a request for `key` awaits its answer on this stream.
  bool HasPendingTask(const ServiceEventKey& key) const;

  const std::shared_ptr<Connection>& Conn() const { return conn_; }
  const std::string& ReqID() const { return req_id_; }
  std::string String() const;

 private:
  void OnResponse(const DiscoverResponsePtr& response);
  void OnEnd(const std::string& error);
  void EndLoop(const SDKErrorPtr& error, ErrCode report_code);

  DiscoverConnector& connector_;
  Strand recv_strand_;
  const std::shared_ptr<Connection> conn_;
  const std::string req_id_;
  std::shared_ptr<DiscoverStream> stream_;
  std::atomic<bool> end_stream_{false};
  std::atomic<bool> has_error_{false};
  bool loop_ended_ = false;  // only the receive strand touches it
  AtomicTime last_recv_time_;

  mutable Mutex mu_;
  // None once the stream has ended.
  std::optional<std::map<ServiceEventKey, std::shared_ptr<ServiceUpdateTask>>> pending_tasks_ GUARDED_BY(mu_){
      std::in_place};
};

}  // namespace corvane::serverconnector
