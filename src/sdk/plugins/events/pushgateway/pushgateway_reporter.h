// The "pushgateway" event reporter: sends configuration events in batches, as
// JSON over HTTP POST, to the event gateway.
//
// ReportEvent never blocks: it puts the event into a bounded queue
// (EventQueueSize + 1) or fails with "event queue is full". The reporter's
// strand takes queued events into its backlog and sends them in order, one
// batch of at most EventQueueSize events at a time: at once when that many
// have gathered, otherwise when the flush timer fires, one report interval
// after the first event came to an empty backlog. An idle reporter has no
// timer armed and never wakes.
//
// Events stay in the backlog until the gateway has taken them (a 2xx answer).
// After a failed or refused POST the batch goes back to the front and is sent
// again after a growing pause, so a gateway outage loses nothing the backlog
// can hold. The backlog is bounded by count and by bytes (eventBacklogSize,
// eventBacklogBytes); beyond them the oldest events give way, counted in
// DroppedEvents() and logged once per outage. The reporter's state (gateway
// failing / recovered) is told once per change to the state observer.
//
// Every POST goes through the process's HttpPostLoop: no thread of its own, one
// descriptor at most per reporter, one deadline from connect to last byte.
//
// The gateway is the configured `address` or, without one, an instance of the
// gateway service found through the engine (the OneInstanceLookup stored in
// the value context under "engine"), asked again for every batch. The look-up
// runs beside the strand, which keeps taking events meanwhile.
//
//   RegisterPushgatewayReporter();   // once at program start
//   reporter->SetStateObserver([](bool failing, const std::string& cause) { ... });
//   events::BaseEvent event{events::ConfigBaseEvent, config_event};
//   if (auto st = reporter->ReportEvent(event); !st.ok()) log(st.error()->Error());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "common/thread_start.h"
#include "corvane/base/backoff.h"
#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/setting_value.h"
#include "sdk/contracts/events/dropped_events.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/model/health_board.h"
#include "sdk/model/value_context.h"
#include "sdk/plugins/events/pushgateway/http_post_loop.h"
#include "sdk/plugins/events/pushgateway/pushgateway_config.h"

namespace corvane::pushgateway {

inline constexpr std::string_view kPushgatewayName = "pushgateway";

// How often gathered events are sent.
inline constexpr std::chrono::seconds kReportInterval{1};
// The limit of one POST, connect to last byte.
inline constexpr std::chrono::seconds kRequestTimeout{3};
// The pauses before sending a batch again after the gateway failed or refused it.
inline constexpr BackOffOptions kResendBackOff{
    .initial = std::chrono::seconds(1), .multiplier = 2.0, .max = std::chrono::seconds(60)};

// What the product never changes but tests may: passed in, never set globally.
struct ReporterOptions {
  Duration report_interval = kReportInterval;
  Duration request_timeout = kRequestTimeout;
  BackOffOptions resend = kResendBackOff;
  HttpPostLoop* loop = nullptr;     // null: HttpPostLoop::Shared(), unless start_thread is set
  ThreadStarter start_thread = {};  // set: the reporter runs a loop of its own started with it
};

class PushgatewayReporter final : public PluginBase, public events::EventReporter {
 public:
  explicit PushgatewayReporter(ReporterOptions options);
  // `report_interval`: the pause between sends (the product's kReportInterval; tests shorten it).
  // `start_thread` starts the thread of the reporter's own POST loop; empty: the process's loop.
  // `request_timeout`: the limit of one POST, connect to last byte (kRequestTimeout; tests shorten it).
  explicit PushgatewayReporter(Duration report_interval = kReportInterval, ThreadStarter start_thread = {},
                               Duration request_timeout = kRequestTimeout)
      : PushgatewayReporter(ReporterOptions{.report_interval = report_interval,
                                            .request_timeout = request_timeout,
                                            .start_thread = std::move(start_thread)}) {}
  ~PushgatewayReporter() override;

  PluginType Type() const override { return TypeEventReporter; }
  std::string Name() const override { return std::string(kPushgatewayName); }
  SDKStatus Init(InitContext& ctx) override;
  // Stops the strand, then sends what the reporter holds (each POST within its limit) and returns.
  SDKStatus Destroy() override;

  SDKStatus ReportEvent(const events::BaseEvent& event) override;

  // The observer is called on the reporter's strand, never twice in a row with the same state.
  void SetStateObserver(StateObserver observer) override;
  // Events given up so far: pushed out of a full backlog, or left when Destroy could not send them.
  std::uint64_t DroppedEvents() const { return dropped_total_.load(); }
  // True while a flush or resend timer is armed: false whenever the reporter has nothing to do.
  bool TimerArmed() const { return timer_armed_seen_.load(); }

 private:
  struct Kept {
    events::ConfigEvent event;
    std::size_t bytes = 0;
    bool announced = false;  // "new config event" was logged when it first went out
  };
  // Where a batch goes: host, port and "/path".
  struct Target {
    std::string Url;  // "http://host:port/path", for the log
    std::string Host;
    int Port = 0;
    std::string Path;
  };
  // The POST in flight: its answer reaches the strand, or Destroy when the strand has stopped.
  struct Flight {
    std::string url;        // for the log
    std::size_t count = 0;  // events at the front of the backlog it carries
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    HttpPostLoop::Answer answer GUARDED_BY(mu);
  };

  void Prepare();
  HttpPostLoop& Loop();

  // The strand's steps: take what was queued, the timer, a look-up's answer, a POST's answer.
  void TakeQueued();
  void OnTimer(std::uint64_t generation);
  void OnLookedUp(const SDKResult<std::string>& url);
  void OnSent(const std::shared_ptr<Flight>& flight);
  // Decides what comes next: a batch now, the flush timer, or nothing.
  void Schedule();
  void ArmTimer(Duration delay);
  void DisarmTimer();
  // Sends the front of the backlog; without a configured address the gateway is looked up first.
  void Flush();
  // Starts the POST of the backlog's first events (at most one batch); null when it cannot start.
  std::shared_ptr<Flight> StartPost(const Target& target);
  // A flight's end: delivered events leave the backlog, anything else keeps them.
  // `quiet`: a transport failure is not logged (the outage already was). True when delivered.
  bool Land(const Flight& flight, const HttpPostLoop::Answer& answer, bool quiet);
  void Keep(events::ConfigEvent event);
  void TrimBacklog();
  void Delivered();
  // Sends again after `pause`, or after the next resend pause.
  void Failed(const std::string& cause, std::optional<Duration> pause = std::nullopt);
  void Notify(bool failing, const std::string& cause);
  void CountDropped(std::size_t count);
  std::string EncodeFront(std::size_t count);

  // Asks the engine for a gateway instance; may take the engine's whole time-out.
  SDKResult<std::string> LookUpGateway() const;
  static std::optional<Target> ToTarget(const std::string& url);

  const ReporterOptions options_;
  std::unique_ptr<HttpPostLoop> own_loop_;
  RunContext run_;
  ValueContext* value_ctx_ = nullptr;
  std::shared_ptr<HealthBoard> health_;  // the context's failure states; null outside a context
  Config settings_;
  std::string client_ip_;
  std::string client_id_;
  // The discovery token, sent so that a gateway checking it accepts the batches.
  std::string token_;
  Duration lookup_timeout_{};
  int lookup_retries_ = 0;

  std::once_flag prepare_once_;
  std::unique_ptr<BlockingQueue<events::ConfigEvent>> req_chan_;
  std::string target_url_;       // set when an address is configured
  std::size_t batch_limit_ = 1;  // EventQueueSize (at least 1): a batch this full goes out at once
  std::size_t backlog_limit_ = 0;
  std::size_t backlog_bytes_limit_ = 0;

  // Touched only on the strand (and by Destroy once the strand has stopped).
  std::deque<Kept> backlog_;
  std::size_t backlog_bytes_ = 0;
  std::size_t sending_ = 0;  // events at the front of the backlog in the POST in flight
  std::shared_ptr<Flight> flight_;
  bool lookup_in_flight_ = false;
  std::string last_found_url_;  // the gateway of the last batch sent through a look-up
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  bool resend_pending_ = false;  // the armed timer is a resend pause, not the flush timer
  BackOff resend_;
  bool failing_ = false;
  bool drop_logged_ = false;  // the first drop of this outage has been logged
  std::uint64_t dropped_in_outage_ = 0;
  std::atomic<bool> timer_armed_seen_{false};
  std::atomic<std::uint64_t> dropped_total_{0};
  events::DroppedEventsCounter context_dropped_;  // the context's count, shown by its metrics

  Mutex observer_mu_;
  StateObserver observer_ GUARDED_BY(observer_mu_);

  Mutex task_mu_;
  bool started_ GUARDED_BY(task_mu_) = false;
  TaskGroup tasks_;
  std::unique_ptr<Strand> strand_;  // set once in Prepare
};

// Registers the reporter, its settings kind and the eventReporter type's interface check, once per process.
void RegisterPushgatewayReporter();

}  // namespace corvane::pushgateway
