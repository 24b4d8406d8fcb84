#include "sdk/plugins/events/pushgateway/pushgateway_reporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_text.h"
#include "corvane/base/mutex.h"
#include "corvane/config/configuration.h"
#include "corvane/log.h"
#include "sdk/contracts/registry.h"
#include "sdk/model/instance_lookup.h"

namespace corvane::pushgateway {
namespace {

using events::ConfigEvent;

constexpr std::string_view kLogPrefix = "[EventReporter][Pushgateway]";
constexpr const char* kTokenHeader = "X-Corvane-Token";

// The event as the logs show records: "&{EventName:ConfigUpdated EventTime:...}".
std::string Describe(const ConfigEvent& event) {
  return fmt::format(
      "&{{EventName:{} EventTime:{} ClientId:{} ClientIp:{} ClientType:{} Namespace:{} ConfigGroup:{} "
      "ConfigFileName:{} ConfigFileVersion:{}}}",
      event.EventName, event.EventTime, event.ClientId, event.ClientIp, event.ClientType, event.Namespace,
      event.ConfigGroup, event.ConfigFileName, event.ConfigFileVersion);
}

// {"Batch":[{"event_name":...,"config_file_version":...}, ...]}, compact.
std::string EncodeBatch(const std::vector<ConfigEvent>& batch) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const ConfigEvent& event : batch) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["event_name"] = event.EventName;
    item["event_time"] = event.EventTime;
    item["client_id"] = event.ClientId;
    item["client_ip"] = event.ClientIp;
    item["client_type"] = event.ClientType;
    item["namespace"] = event.Namespace;
    item["config_group"] = event.ConfigGroup;
    item["config_file_name"] = event.ConfigFileName;
    item["config_file_version"] = event.ConfigFileVersion;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Batch"] = std::move(items);
  return WriteJson(body);
}

}  // namespace

PushgatewayReporter::PushgatewayReporter(ReporterOptions options)
    : options_(std::move(options)), resend_(options_.resend) {
  if (options_.loop == nullptr && options_.start_thread)
    own_loop_ = std::make_unique<HttpPostLoop>(options_.start_thread);
}

PushgatewayReporter::~PushgatewayReporter() { (void)Destroy(); }

HttpPostLoop& PushgatewayReporter::Loop() {
  if (options_.loop != nullptr) return *options_.loop;
  if (own_loop_) return *own_loop_;
  return HttpPostLoop::Shared();
}

SDKStatus PushgatewayReporter::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  value_ctx_ = ctx.ValueCtx;
  if (value_ctx_ != nullptr) context_dropped_ = events::DroppedEventsOf(*value_ctx_);
  health_ = HealthBoardOf(ctx.ValueCtx);
  const GlobalConfigImpl& global = ctx.Config->GetGlobal();
  client_ip_ = global.GetAPI().GetBindIP();
  client_id_ = global.GetClient().GetID();
  token_ = global.GetServerConnector().GetToken();
  lookup_timeout_ = global.GetAPI().GetTimeout();
  lookup_retries_ = global.GetAPI().GetMaxRetryTimes();
  if (const auto* settings = global.GetEventReporter().GetPlugin().GetPluginConfigAs<Config>(kPushgatewayName)) {
    settings_ = *settings;
  }
  settings_.SetDefault();
  return {};
}

void PushgatewayReporter::SetStateObserver(StateObserver observer) {
  MutexLock lock(observer_mu_);
  observer_ = std::move(observer);
}

SDKStatus PushgatewayReporter::Destroy() {
  bool started = false;
  {
    MutexLock lock(task_mu_);
    run_.Destroy();
    started = std::exchange(started_, false);
  }
  // No strand step runs after this: what the strand held is the caller's now.
  tasks_.Close();
  if (!started) return {};
  log::Base()->Infof("{} receive destroy signal, flush events", kLogPrefix);
  DisarmTimer();
  if (flight_) {
    // Ends by its deadline at the latest.
    const std::shared_ptr<Flight> flight = flight_;
    HttpPostLoop::Answer answer;
    {
      MutexLock lock(flight->mu);
      lock.Wait(flight->cv, [&]() REQUIRES(flight->mu) { return flight->done; });
      answer = flight->answer;
    }
    (void)Land(*flight, answer, /*quiet=*/false);
  }
  // Events already queued are part of what the reporter holds.
  while (auto event = req_chan_->GetFor(std::chrono::milliseconds(0))) Keep(std::move(*event));
  // At stop the engine may be gone: the last gateway found serves the final batches.
  const std::string url = !target_url_.empty() ? target_url_ : last_found_url_;
  if (!backlog_.empty() && url.empty()) {
    log::Base()->Warnf("{} not found target event server addr, ignore it. fail to get instance from service: {}",
                       kLogPrefix, "reporter is stopping");
  }
  const auto target = url.empty() ? std::nullopt : ToTarget(url);
  // One try per batch, and none after a failure: stopping never waits out an outage.
  while (target && !backlog_.empty()) {
    const std::shared_ptr<Flight> flight = StartPost(*target);
    if (!flight) break;
    HttpPostLoop::Answer answer;
    {
      MutexLock lock(flight->mu);
      lock.Wait(flight->cv, [&]() REQUIRES(flight->mu) { return flight->done; });
      answer = flight->answer;
    }
    if (!Land(*flight, answer, /*quiet=*/false)) break;
  }
  if (!backlog_.empty()) {
    log::Base()->Warnf("{} {} events could not be sent before stopping", kLogPrefix, backlog_.size());
    CountDropped(backlog_.size());
    backlog_.clear();
    backlog_bytes_ = 0;
  }
  log::Base()->Infof("{} pushgateway reporter is stopping", kLogPrefix);
  return {};
}

SDKStatus PushgatewayReporter::ReportEvent(const events::BaseEvent& event) {
  if (run_.IsDestroyed()) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed"));
  std::call_once(prepare_once_, [this] { Prepare(); });
  if (!req_chan_->TryPut(event.Event)) return Fail(NewSDKError(ErrCodeUnknown, nullptr, "event queue is full"));
  if (strand_) (void)strand_->Post([this] { TakeQueued(); });
  return {};
}

void PushgatewayReporter::Prepare() {
  const auto queue_size = static_cast<std::size_t>(std::max(settings_.EventQueueSize, 0));
  batch_limit_ = std::max<std::size_t>(queue_size, 1);
  req_chan_ = std::make_unique<BlockingQueue<ConfigEvent>>(queue_size + 1);
  // The backlog always holds at least what the queue can hand over at once.
  backlog_limit_ = std::max(static_cast<std::size_t>(std::max(settings_.EventBacklogSize, 0)), queue_size + 1);
  backlog_bytes_limit_ = static_cast<std::size_t>(std::max<std::int64_t>(settings_.EventBacklogBytes, 0));
  if (!settings_.Address.empty()) target_url_ = fmt::format("http://{}/{}", settings_.Address, settings_.ReportPath);
  MutexLock lock(task_mu_);
  // Destroy checks under the same lock: no strand starts after it.
  if (run_.IsDestroyed()) return;
  started_ = true;
  strand_ = std::make_unique<Strand>(tasks_);
}

void PushgatewayReporter::TakeQueued() {
  while (auto event = req_chan_->GetFor(std::chrono::milliseconds(0))) Keep(std::move(*event));
  Schedule();
}

void PushgatewayReporter::Keep(ConfigEvent event) {
  Kept kept;
  kept.bytes = sizeof(Kept) + event.EventName.size() + event.EventTime.size() + event.ClientType.size() +
               event.Namespace.size() + event.ConfigGroup.size() + event.ConfigFileName.size() +
               event.ConfigFileVersion.size() + client_id_.size() + client_ip_.size();
  kept.event = std::move(event);
  backlog_bytes_ += kept.bytes;
  backlog_.push_back(std::move(kept));
  TrimBacklog();
}

void PushgatewayReporter::TrimBacklog() {
  // The events of the POST in flight are on the wire: the oldest of the others give way.
  while (backlog_.size() > sending_ &&
         (backlog_.size() > backlog_limit_ || (backlog_bytes_limit_ > 0 && backlog_bytes_ > backlog_bytes_limit_))) {
    if (backlog_.size() == sending_ + 1) break;  // the newest event always stays
    auto oldest = backlog_.begin() + static_cast<std::ptrdiff_t>(sending_);
    backlog_bytes_ -= oldest->bytes;
    backlog_.erase(oldest);
    CountDropped(1);
    ++dropped_in_outage_;
    if (!drop_logged_) {
      drop_logged_ = true;
      log::Base()->Warnf(
          "{} event backlog is full ({} events or {} bytes), dropping the oldest events until the gateway takes "
          "them again",
          kLogPrefix, backlog_limit_, backlog_bytes_limit_);
    }
  }
}

void PushgatewayReporter::Schedule() {
  // A POST or a look-up under way: its end schedules again.
  if (flight_ || lookup_in_flight_) return;
  if (backlog_.empty()) {
    if (!resend_pending_) DisarmTimer();
    return;
  }
  if (resend_pending_) return;  // the pause after a failure decides when the backlog goes
  if (backlog_.size() >= batch_limit_) {
    DisarmTimer();
    Flush();
    return;
  }
  if (!timer_armed_) ArmTimer(options_.report_interval);
}

void PushgatewayReporter::ArmTimer(Duration delay) {
  const std::uint64_t generation = ++timer_generation_;
  timer_armed_ = true;
  timer_armed_seen_ = true;
  const auto ticks = std::chrono::duration_cast<Executor::Duration>(delay);
  if (!strand_->After(ticks, [this, generation] { OnTimer(generation); })) DisarmTimer();
}

void PushgatewayReporter::DisarmTimer() {
  // A timer already armed still fires once; its generation tells it to do nothing.
  ++timer_generation_;
  timer_armed_ = false;
  timer_armed_seen_ = false;
  resend_pending_ = false;
}

void PushgatewayReporter::OnTimer(std::uint64_t generation) {
  if (generation != timer_generation_ || !timer_armed_) return;
  DisarmTimer();
  if (flight_ || lookup_in_flight_ || backlog_.empty()) return Schedule();
  Flush();
}

void PushgatewayReporter::Flush() {
  if (!target_url_.empty()) {
    const auto target = ToTarget(target_url_);
    if (!target) {
      // A configured address that makes no URL never will: the events cannot be sent.
      log::Base()->Errorf("{} new request err: parse \"{}\": invalid URL", kLogPrefix, target_url_);
      CountDropped(backlog_.size());
      backlog_.clear();
      backlog_bytes_ = 0;
      return;
    }
    const auto flight = StartPost(*target);
    if (!flight) {
      // No thread for the sender: the batch stays whole for the next tick.
      ArmTimer(options_.report_interval);
      resend_pending_ = true;
    }
    return;
  }
  // A silent discovery server holds a look-up for the engine's whole time-out:
  // it runs beside the strand, so events keep being taken meanwhile.
  lookup_in_flight_ = true;
  const bool posted = tasks_.Post([this] {
    auto url = LookUpGateway();
    (void)strand_->Post([this, url = std::move(url)] { OnLookedUp(url); });
  });
  if (!posted) lookup_in_flight_ = false;
}

void PushgatewayReporter::OnLookedUp(const SDKResult<std::string>& url) {
  lookup_in_flight_ = false;
  if (!url.ok()) {
    log::Base()->Warnf("{} not found target event server addr, ignore it. {}", kLogPrefix, url.error()->Detail());
    // Looked up again at the next tick, as every batch is: the look-up has its own time-out and retries.
    return Failed(url.error()->Detail(), options_.report_interval);
  }
  last_found_url_ = *url;
  const auto target = ToTarget(*url);
  if (backlog_.empty() || !target) return Schedule();
  if (!StartPost(*target)) {
    ArmTimer(options_.report_interval);
    resend_pending_ = true;
  }
}

std::shared_ptr<PushgatewayReporter::Flight> PushgatewayReporter::StartPost(const Target& target) {
  const std::size_t count = std::min(backlog_.size(), batch_limit_);
  for (std::size_t i = 0; i < count; ++i) {
    backlog_[i].event.ClientIp = client_ip_;
    backlog_[i].event.ClientId = client_id_;
  }
  HttpPostLoop::Request request;
  request.host = target.Host;
  request.port = target.Port;
  request.path = target.Path;
  // The gateway is told nothing beyond the body itself, except the client's
  // token when it has one: a gateway that checks tokens refuses batches without it.
  if (!token_.empty()) request.headers.emplace_back(kTokenHeader, token_);
  request.body = EncodeFront(count);

  auto flight = std::make_shared<Flight>();
  flight->url = target.Url;
  flight->count = count;
  Strand* strand = strand_.get();
  const auto deadline =
      HttpPostLoop::Clock::now() + std::chrono::duration_cast<HttpPostLoop::Clock::duration>(options_.request_timeout);
  auto started = Loop().Post(std::move(request), deadline, [this, strand, flight](HttpPostLoop::Answer answer) {
    {
      MutexLock lock(flight->mu);
      flight->answer = std::move(answer);
      flight->done = true;
      // Posted under the lock: Destroy waits for it, so `this` and the strand are still there.
      if (strand != nullptr) (void)strand->Post([this, flight] { OnSent(flight); });
    }
    flight->cv.notify_all();
  });
  if (!started.ok()) {
    log::Base()->Errorf("{} send events fail, keep them for the next try: {}", kLogPrefix, started.error().message());
    return nullptr;
  }
  sending_ = count;
  flight_ = flight;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::exchange(backlog_[i].announced, true)) continue;
    log::Base()->Infof("{} new config event: {}", kLogPrefix, Describe(backlog_[i].event));
  }
  return flight;
}

bool PushgatewayReporter::Land(const Flight& flight, const HttpPostLoop::Answer& answer, bool quiet) {
  flight_.reset();
  sending_ = 0;
  if (answer.ok()) {
    for (std::size_t i = 0; i < flight.count && !backlog_.empty(); ++i) {
      backlog_bytes_ -= backlog_.front().bytes;
      backlog_.pop_front();
    }
    return true;
  }
  if (!answer.error.empty() && !quiet) {
    log::Base()->Errorf("{} do request err: Post \"{}\": {}, code: {}, resp: {}", kLogPrefix, flight.url, answer.error,
                        0, "");
  }
  // The batch is back in line (it never left the backlog's front); overflow may trim now.
  TrimBacklog();
  return false;
}

void PushgatewayReporter::OnSent(const std::shared_ptr<Flight>& flight) {
  if (flight != flight_) return;
  HttpPostLoop::Answer answer;
  {
    MutexLock lock(flight->mu);
    answer = flight->answer;
  }
  if (Land(*flight, answer, /*quiet=*/failing_)) {
    Delivered();
    return Schedule();
  }
  Failed(answer.error.empty() ? fmt::format("gateway answered HTTP {}", answer.status) : answer.error);
}

void PushgatewayReporter::Delivered() {
  resend_.Reset();
  if (failing_) {
    failing_ = false;
    log::Base()->Infof("{} sending events works again; {} events dropped meanwhile", kLogPrefix, dropped_in_outage_);
    Notify(false, "");
  }
  drop_logged_ = false;
  dropped_in_outage_ = 0;
}

void PushgatewayReporter::Failed(const std::string& cause, std::optional<Duration> pause) {
  if (!failing_) {
    failing_ = true;
    log::Base()->Warnf("{} sending events fails, keeping them to send again: {}", kLogPrefix, cause);
    Notify(true, cause);
  }
  ArmTimer(pause ? *pause : Duration(resend_.Next()));
  resend_pending_ = true;
}

void PushgatewayReporter::CountDropped(std::size_t count) {
  dropped_total_ += count;
  if (context_dropped_) *context_dropped_ += count;
}

void PushgatewayReporter::Notify(bool failing, const std::string& cause) {
  StateObserver observer;
  {
    MutexLock lock(observer_mu_);
    observer = observer_;
  }
  if (observer) observer(failing, cause);
  // The context's board tells the application (the agent logs it once per outage).
  if (health_) health_->Report(HealthState::kGatewayFailing, failing, cause);
}

std::string PushgatewayReporter::EncodeFront(std::size_t count) {
  std::vector<ConfigEvent> batch;
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) batch.push_back(backlog_[i].event);
  return EncodeBatch(batch);
}

SDKResult<std::string> PushgatewayReporter::LookUpGateway() const {
  OneInstanceLookup* engine = value_ctx_ != nullptr ? value_ctx_->GetEngine() : nullptr;
  if (engine == nullptr) {
    return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "fail to get instance from service: {}",
                            "flow engine is not ready"));
  }
  OneInstanceRequest request;
  request.FlowID = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  request.Namespace = settings_.NamespaceName;
  request.Service = settings_.ServiceName;
  request.RetryCount = lookup_retries_;
  request.Timeout = lookup_timeout_;
  auto instance = engine->SyncGetOneInstance(request);
  if (!instance.ok()) {
    return Fail(NewSDKError(instance.error()->ErrorCode(), nullptr, "fail to get instance from service: {}",
                            instance.error()->Error()));
  }
  if (instance->Host.empty()) {
    return Fail(NewSDKError(ErrCodeAPIInstanceNotFound, nullptr, "fail to get instance from service: {}",
                            fmt::format("no instance of {} in {}", settings_.ServiceName, settings_.NamespaceName)));
  }
  return fmt::format("http://{}:{}/{}", instance->Host, instance->Port, settings_.ReportPath);
}

std::optional<PushgatewayReporter::Target> PushgatewayReporter::ToTarget(const std::string& url) {
  // "http://" is followed by the host and port up to the first slash.
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return std::nullopt;
  const auto slash = url.find('/', kScheme.size());
  const std::string authority =
      url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  Target target;
  target.Url = url;
  target.Path = slash == std::string::npos ? "/" : url.substr(slash);
  std::string port = "80";
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    target.Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), target.Port);
  if (target.Host.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() || target.Port <= 0 ||
      target.Port > 65535) {
    return std::nullopt;
  }
  return target;
}

void RegisterPushgatewayReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    events::RegisterEventReporterType();
    static const Config sample;
    const auto factory = [] { return std::make_unique<PushgatewayReporter>(); };
    // Registered twice: the settings kind stays with the first registration,
    // the id is the second one's, which is the id order every context sees.
    RegisterConfigurablePlugin(factory, &sample);
    RegisterPlugin(factory);
  });
}

}  // namespace corvane::pushgateway
