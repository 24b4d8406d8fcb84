#include "sdk/plugins/events/pushgateway/pushgateway_reporter.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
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

PushgatewayReporter::~PushgatewayReporter() { (void)Destroy(); }

SDKStatus PushgatewayReporter::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  value_ctx_ = ctx.ValueCtx;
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

SDKStatus PushgatewayReporter::Destroy() {
  bool started = false;
  {
    MutexLock lock(task_mu_);
    run_.Destroy();
    started = std::exchange(started_, false);
  }
  tasks_.Close();
  if (!started) return {};
  // The task has ended: what it held is sent from here, and every send is waited for.
  log::Base()->Infof("{} receive destroy signal, flush events", kLogPrefix);
  // Events already queued are part of what the reporter holds.
  while (auto event = req_chan_->GetFor(std::chrono::milliseconds(0))) Gather(std::move(*event));
  Flush(/*wait=*/true);
  log::Base()->Infof("{} pushgateway reporter is stopping", kLogPrefix);
  ReapSenders(/*all=*/true);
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
  batch_limit_ = static_cast<std::size_t>(std::max(settings_.EventQueueSize, 0));
  batch_room_ = batch_limit_ + 1;
  req_chan_ = std::make_unique<BlockingQueue<ConfigEvent>>(batch_room_);
  events_.reserve(batch_room_);
  if (!settings_.Address.empty()) target_url_ = fmt::format("http://{}/{}", settings_.Address, settings_.ReportPath);
  MutexLock lock(task_mu_);
  // Destroy checks under the same lock: no task starts after it.
  if (run_.IsDestroyed()) return;
  started_ = true;
  strand_ = std::make_unique<Strand>(tasks_);
  const auto interval = std::chrono::duration_cast<TaskGroup::Duration>(report_interval_);
  (void)tasks_.Repeat(interval, [this, interval]() -> std::optional<TaskGroup::Duration> {
    (void)strand_->Post([this] { Tick(); });
    return interval;
  });
}

void PushgatewayReporter::TakeQueued() {
  while (auto event = req_chan_->GetFor(std::chrono::milliseconds(0))) {
    Gather(std::move(*event));
    if (events_.size() >= batch_limit_ && !target_missing_ && !sender_refused_) Flush(/*wait=*/false);
  }
}

void PushgatewayReporter::Tick() {
  target_missing_ = false;
  sender_refused_ = false;
  Flush(/*wait=*/false);
  ReapSenders(/*all=*/false);
}

void PushgatewayReporter::Gather(ConfigEvent event) {
  // Only events kept for want of a gateway can fill the batch beyond its limit.
  if (events_.size() >= batch_room_) events_.erase(events_.begin());
  events_.push_back(std::move(event));
}

void PushgatewayReporter::Flush(bool wait) {
  if (events_.empty()) return;
  if (!target_url_.empty()) return SendBatch(ToTarget(target_url_), wait);
  if (wait) {
    // At stop the engine may be gone: the last gateway found serves the final batch.
    if (last_found_url_.empty()) {
      log::Base()->Warnf("{} not found target event server addr, ignore it. fail to get instance from service: {}",
                         kLogPrefix, "reporter is stopping");
      return;
    }
    return SendBatch(ToTarget(last_found_url_), wait);
  }
  // A silent discovery server holds a look-up for the engine's whole time-out:
  // it runs beside the task, so events keep being taken meanwhile.
  if (lookup_in_flight_) return;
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
    target_missing_ = true;
    return;
  }
  last_found_url_ = *url;
  if (!events_.empty()) SendBatch(ToTarget(*url), /*wait=*/false);
}

void PushgatewayReporter::SendBatch(const Target& target, bool wait) {
  for (ConfigEvent& event : events_) {
    event.ClientIp = client_ip_;
    event.ClientId = client_id_;
  }
  std::string body = EncodeBatch(events_);
  if (!wait) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto sender =
        TryStartThread(start_thread_, [target, body = std::move(body), token = token_, done, limit = request_timeout_] {
          Send(target, body, token, limit);
          done->store(true);
        });
    if (!sender.ok()) {
      // The batch stays whole for the next tick, as it does without a gateway.
      log::Base()->Errorf("{} send events fail, keep them for the next try: {}", kLogPrefix, sender.error().message());
      sender_refused_ = true;
      return;
    }
    senders_.push_back(Sender{std::move(*sender), std::move(done)});
  }
  std::vector<ConfigEvent> batch;
  batch.swap(events_);
  events_.reserve(batch_room_);
  for (const ConfigEvent& event : batch) log::Base()->Infof("{} new config event: {}", kLogPrefix, Describe(event));
  if (wait) Send(target, body, token_, request_timeout_);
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

PushgatewayReporter::Target PushgatewayReporter::ToTarget(const std::string& url) {
  // "http://" is followed by the host and port up to the first slash.
  constexpr std::string_view kScheme = "http://";
  const auto slash = url.find('/', kScheme.size());
  if (slash == std::string::npos) return Target{url, "/"};
  return Target{url.substr(0, slash), url.substr(slash)};
}

void PushgatewayReporter::Send(const Target& target, const std::string& body, const std::string& token,
                               Duration limit) {
  const std::string url = target.Base + target.Path;
  httplib::Client client(target.Base);
  if (!client.is_valid()) {
    log::Base()->Errorf("{} new request err: parse \"{}\": invalid URL", kLogPrefix, url);
    return;
  }
  // One limit for the whole request, connect to last byte: the per-step limits
  // alone let a gateway that answers a byte at a time hold a sender for ever.
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  TaskGroup watchdog(Executor::Shared());
  const auto limit_ticks = std::chrono::duration_cast<TaskGroup::Duration>(limit);
  (void)watchdog.Repeat(limit_ticks, [&client]() -> std::optional<TaskGroup::Duration> {
    // Ends the exchange in flight; repeated, as a connect under way cannot be ended until it returns.
    client.stop();
    return std::chrono::milliseconds(50);
  });
  // The body goes through a content provider: the plain form would label it
  // text/plain. The gateway is told nothing beyond the body itself, except the
  // client's token when it has one: a gateway that checks tokens refuses
  // batches without it.
  httplib::Headers headers;
  if (!token.empty()) headers.emplace(kTokenHeader, token);
  auto answer = client.Post(
      target.Path, headers, body.size(),
      [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body.data() + offset, length);
      },
      "");
  watchdog.Close();
  if (!answer) {
    log::Base()->Errorf("{} do request err: Post \"{}\": {}, code: {}, resp: {}", kLogPrefix, url,
                        httplib::to_string(answer.error()), 0, "");
  }
  // The answer's status is not the reporter's concern: a gateway that refuses a batch has seen it.
}

void PushgatewayReporter::ReapSenders(bool all) {
  auto it = senders_.begin();
  while (it != senders_.end()) {
    if (all || it->Done->load()) {
      it->Thread.join();
      it = senders_.erase(it);
    } else {
      ++it;
    }
  }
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
