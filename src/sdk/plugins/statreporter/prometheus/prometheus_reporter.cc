#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>

#include "corvane/base/mutex.h"
#include "corvane/config/configuration.h"
#include "corvane/log.h"
#include "sdk/contracts/registry.h"

namespace corvane::prometheus {
namespace {

// A push period shorter than this would only load the gateway.
constexpr Duration kMinPushInterval = std::chrono::milliseconds(10);

constexpr std::string_view kLoopbackHost = "127.0.0.1";

template <typename Sample>
const Sample* SampleOf(const std::any& value) {
  return std::any_cast<Sample>(&value);
}

SDKStatus WrongSample(MetricType type) {
  return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "invalid value for report metric type {}",
                          static_cast<int>(type)));
}

}  // namespace

void Config::SetDefault() {
  if (Type.empty()) Type = std::string(kPullType);
  Interval.SetDefault(kDefaultPushInterval);
}

int ParseMetricPort(const std::string& text) {
  int port = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && ptr == end ? port : 0;
}

PrometheusReporter::PrometheusReporter(ReporterOptions options)
    : options_(options), loop_(options.loop != nullptr ? *options.loop : MetricsLoop::Shared()) {
  port_ = -1;
}

PrometheusReporter::~PrometheusReporter() { (void)Destroy(); }

SDKStatus PrometheusReporter::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const GlobalConfigImpl& global = ctx.Config->GetGlobal();
  bind_ip_ = global.GetAPI().GetBindIP();
  if (ctx.ValueCtx != nullptr) dropped_events_ = events::DroppedEventsOf(*ctx.ValueCtx);
  if (const auto* settings = global.GetStatReporter().GetPlugin().GetPluginConfigAs<Config>(kPrometheusName)) {
    settings_ = *settings;
  }
  settings_.SetDefault();
  // Only an address set on purpose opens the listener beyond this host: without
  // one, and without a learned IP, it stays on the loopback interface.
  if (settings_.IP.empty()) settings_.IP = bind_ip_.empty() ? std::string(kLoopbackHost) : bind_ip_;
  auto collector = StatCollector::New(registry_, bind_ip_);
  if (!collector.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, collector.error(), "fail to register prometheus metrics"));
  }
  collector_ = std::move(collector).value();
  return {};
}

SDKStatus PrometheusReporter::ReportStat(MetricType type, const std::any& value) {
  StartOnce();
  if (!collector_) return {};
  switch (type) {
    case ServiceStat:
      if (const auto* call = SampleOf<ServiceCallResult>(value)) {
        collector_->CollectServiceCall(*call);
        return {};
      }
      return WrongSample(type);
    case RateLimitStat:
      if (const auto* gauge = SampleOf<RateLimitGauge>(value)) {
        collector_->CollectRateLimit(*gauge);
        return {};
      }
      return WrongSample(type);
    case CircuitBreakStat:
      if (const auto* change = SampleOf<CircuitBreakGauge>(value)) {
        collector_->CollectCircuitBreak(*change);
        return {};
      }
      return WrongSample(type);
    default:
      return {};
  }
}

StatInfo PrometheusReporter::Info() {
  // The client report asks for the endpoint as soon as the engine starts, possibly before the
  // first statistic arrives; starting here too lets the very first report name the port.
  StartOnce();
  const int port = port_.load();
  if (port <= 0) return {};
  return StatInfo{.Target = std::string(kPrometheusName),
                  .Port = static_cast<std::uint32_t>(port),
                  .Path = std::string(kMetricsPath),
                  .Protocol = "http"};
}

void PrometheusReporter::StartOnce() {
  std::call_once(start_once_, [this] {
    MutexLock lock(lifecycle_mu_);
    if (destroyed_ || !collector_) return;
    if (settings_.Type == kPushType) {
      StartPush();
    } else {
      StartPull();
    }
  });
}

void PrometheusReporter::StartPull() {
  const int port = ParseMetricPort(settings_.Port);
  // A negative port turns pull mode off: no listener, and nothing to publish for.
  if (port < 0) return;
  if (const int served = ParseMetricPort(settings_.ServedPort); served > 0) {
    // The embedding program's listener serves the series; the periods still age them.
    port_ = served;
    log::Base()->Infof("[metrics][pull] metrics served by the program on port {}", served);
  } else {
    auto listener = loop_.Listen(
        settings_.IP, port, [this] { return Render(); },
        [](const std::string& reason) {
          log::Base()->Errorf("[metrics][push] start metrics http-server fail : {}", reason);
        });
    if (listener.ok()) {
      listener_id_ = listener->id;
      port_ = listener->port;
      log::Base()->Infof("[metrics][push] start metrics http-server address : {}", listener->address);
    } else {
      port_ = -1;
      log::Base()->Errorf("[metrics][push] start metrics http-server fail: {}", listener.error().message());
    }
  }
  // Only periodic: a timer on the shared executor, not the listeners' thread, which
  // then runs only where a listener is open.
  const auto period = std::chrono::duration_cast<TaskGroup::Duration>(options_.pull_period);
  (void)pull_tasks_.Repeat(period, [this, period]() -> std::optional<TaskGroup::Duration> {
    PullPeriod();
    return period;
  });
}

void PrometheusReporter::PullPeriod() {
  try {
    log::Base()->Infof("[metrics][pull] start aggregation stat metrics prometheus");
    collector_->Publish();
    collector_->NextRevision();
  } catch (const std::exception&) {
    log::Base()->Errorf("[metrics][pull] stat metrics prometheus panic");
  }
}

void PrometheusReporter::StartPush() {
  pusher_ = std::make_unique<PushClient>(settings_.Address, std::string(kPushJob),
                                         std::pair{std::string(kPushInstanceLabel), GetSDKContextID()});
  const auto interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(settings_.Interval.Get(), kMinPushInterval));
  auto thread = TryStartThread(options_.start_thread, [this, interval] {
    while (push_run_.WaitFor(interval)) PushPeriod(*pusher_);
  });
  if (thread.ok()) {
    push_thread_ = std::move(*thread);
    return;
  }
  // The periods then share the process's workers; a slow gateway holds one of them up meanwhile.
  log::Base()->Errorf("[metrics][push] start push thread fail: {}; pushing from the shared workers",
                      thread.error().message());
  (void)push_tasks_.Repeat(interval, [this, interval]() -> std::optional<TaskGroup::Duration> {
    PushPeriod(*pusher_);
    return interval;
  });
}

void PrometheusReporter::PushPeriod(const PushClient& pusher) {
  try {
    log::Base()->Infof("[metrics][push] start push stat metrics to pushgateway");
    collector_->Publish();
    if (auto st = pusher.Push(Render()); !st.ok()) {
      log::Base()->Errorf("push metrics to pushgateway fail: {}", st.error().message());
      return;
    }
    collector_->NextRevision();
  } catch (const std::exception&) {
    log::Base()->Errorf("[metrics][push] stat metrics to pushgateway panic");
  }
}

SDKStatus PrometheusReporter::Destroy() {
  std::uint64_t listener_id = 0;
  {
    MutexLock lock(lifecycle_mu_);
    if (destroyed_) return {};
    destroyed_ = true;
    listener_id = listener_id_;
  }
  // No loop callback runs after Remove returns, nor a period after Close, so
  // nothing touches this reporter afterwards.
  if (listener_id != 0) loop_.Remove(listener_id);
  pull_tasks_.Close();
  port_ = -1;
  push_run_.Destroy();
  if (push_thread_.joinable()) push_thread_.join();
  push_tasks_.Close();
  if (pusher_) {
    if (auto st = pusher_->Delete(); !st.ok()) {
      log::Base()->Errorf("delete metrics from pushgateway fail: {}", st.error().message());
    }
  }
  return PluginBase::Destroy();
}

void RegisterPrometheusStatReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterStatReporterType();
    static const Config sample;
    const auto factory = [] { return std::make_unique<PrometheusReporter>(); };
    // Registered twice, as the registry's id order expects: the settings kind
    // stays with the first registration, the id is the second one's.
    RegisterConfigurablePlugin(factory, &sample);
    RegisterPlugin(factory);
  });
}

}  // namespace corvane::prometheus
