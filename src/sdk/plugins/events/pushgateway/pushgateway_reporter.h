// The "pushgateway" event reporter: sends configuration events in batches, as
// JSON over HTTP POST, to the event gateway.
//
// ReportEvent never blocks: it puts the event into a bounded queue
// (EventQueueSize + 1) or fails with "event queue is full". The reporter's task
// — started with the first event — gathers events into a batch and sends it
// every second, or at once when EventQueueSize events have gathered. Each
// batch goes out on a sender thread of its own, so a slow gateway delays no
// later batch; no batch is sent twice.
//
// The gateway is the configured `address` or, without one, an instance of the
// gateway service found through the engine (the OneInstanceLookup stored in
// the value context under "engine"), asked again for every batch. The look-up
// runs beside the reporter's task, which keeps taking events meanwhile. While no
// instance is found, or no sender thread can be started, the events stay in
// the batch for the next tick; beyond
// EventQueueSize + 1 kept events the oldest give way.
//
//   RegisterPushgatewayReporter();   // once at program start
//   events::BaseEvent event{events::ConfigBaseEvent, config_event};
//   if (auto st = reporter->ReportEvent(event); !st.ok()) log(st.error()->Error());
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "common/thread_start.h"
#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/setting_value.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/model/value_context.h"
#include "sdk/plugins/events/pushgateway/pushgateway_config.h"

namespace corvane::pushgateway {

inline constexpr std::string_view kPushgatewayName = "pushgateway";

// How often gathered events are sent.
inline constexpr std::chrono::seconds kReportInterval{1};
// The limit of one POST.
inline constexpr std::chrono::seconds kRequestTimeout{3};

class PushgatewayReporter final : public PluginBase, public events::EventReporter {
 public:
  // `report_interval`: the pause between sends (the product's kReportInterval; tests shorten it).
  // `start_thread` starts the sender threads; empty: real ones.
  // `request_timeout`: the limit of one POST, connect to last byte (kRequestTimeout; tests shorten it).
  explicit PushgatewayReporter(Duration report_interval = kReportInterval, ThreadStarter start_thread = {},
                               Duration request_timeout = kRequestTimeout)
      : report_interval_(report_interval), start_thread_(std::move(start_thread)), request_timeout_(request_timeout) {}
  ~PushgatewayReporter() override;

  PluginType Type() const override { return TypeEventReporter; }
  std::string Name() const override { return std::string(kPushgatewayName); }
  SDKStatus Init(InitContext& ctx) override;
  // Stops the task, which sends what it holds (within the POST limit) and ends; joins it.
  SDKStatus Destroy() override;

  SDKStatus ReportEvent(const events::BaseEvent& event) override;

 private:
  // Where a batch goes: "http://host:port" and "/path".
  struct Target {
    std::string Base;
    std::string Path;
  };
  struct Sender {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };

  void Prepare();
  // The reporter task's two steps, one at a time on its strand: take what was
  // queued (sending a full batch at once), and the tick that sends the rest.
  void TakeQueued();
  void Tick();
  // Adds to the batch; when the batch is full of kept events, the oldest gives way.
  void Gather(events::ConfigEvent event);
  // Sends the gathered events, on a sender thread unless `wait`; without a
  // target they stay for the next try. Without a configured address the
  // gateway is looked up first, off the strand (LookUpGateway), and the batch
  // goes out when the answer is back (OnLookedUp).
  void Flush(bool wait);
  void SendBatch(const Target& target, bool wait);
  void OnLookedUp(const SDKResult<std::string>& url);
  // Asks the engine for a gateway instance; may take the engine's whole time-out.
  SDKResult<std::string> LookUpGateway() const;
  static Target ToTarget(const std::string& url);
  void ReapSenders(bool all);
  static void Send(const Target& target, const std::string& body, const std::string& token, Duration limit);

  RunContext run_;
  ValueContext* value_ctx_ = nullptr;
  Config settings_;
  std::string client_ip_;
  std::string client_id_;
  // The discovery token, sent so that a gateway checking it accepts the batches.
  std::string token_;
  Duration lookup_timeout_{};
  int lookup_retries_ = 0;
  const Duration report_interval_;
  const ThreadStarter start_thread_;
  const Duration request_timeout_;

  std::once_flag prepare_once_;
  std::unique_ptr<BlockingQueue<events::ConfigEvent>> req_chan_;
  std::string target_url_;       // set when an address is configured
  std::size_t batch_limit_ = 0;  // EventQueueSize: a batch this full goes out at once
  std::size_t batch_room_ = 0;   // EventQueueSize + 1: the most events kept

  // Touched only by the reporter task (and by Destroy once it has ended).
  std::vector<events::ConfigEvent> events_;
  std::vector<Sender> senders_;
  bool target_missing_ = false;    // since the last tick; keeps a full batch from asking again per event
  bool sender_refused_ = false;    // since the last tick: no thread for a sender, likewise
  std::string last_found_url_;     // the gateway of the last batch sent through a look-up
  bool lookup_in_flight_ = false;  // a gateway look-up runs; its answer sends what has gathered

  Mutex task_mu_;
  bool started_ GUARDED_BY(task_mu_) = false;
  TaskGroup tasks_;
  std::unique_ptr<Strand> strand_;  // set once in Prepare
};

// Registers the reporter, its settings kind and the eventReporter type's interface check, once per process.
void RegisterPushgatewayReporter();

}  // namespace corvane::pushgateway
