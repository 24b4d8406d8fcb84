/*
 * Carries out the three periodic tasks named in the header, each called by its task routine with
 * the time it last processed the task's value. Each Process first checks Due against its own
 * interval and returns SKIP when the interval has not passed. ReportClientCallBack builds a client
 * report and hands it to the connector, which sends it once its discover connections are ready;
 * the answer's location goes to the value store through SetCurrentLocation, and its constructor
 * restores the location an earlier answer persisted. ConfigReportCallBack sends the SDK
 * configuration statistic. ServerServiceCallBack fetches the server's own service and ends its
 * task once both instances and routing came from the server.
 */
#include "sdk/flow/startup/periodic_tasks.h"

#include "corvane/api.h"
#include "corvane/base/duration_text.h"
#include "corvane/log.h"
#include "corvane/sdk_token.h"
#include "response.pb.h"
#include "sdk/flow/discovery_engine.h"
#include "sdk/flow/engine.h"
#include "sdk/model/instance_lookup.h"

namespace corvane {
namespace {

// A zero time point means never processed, so it is due at once; otherwise, with a 5000 ms
// interval, a value processed 4 s ago is not due and one processed 5 s ago is.
bool Due(clock::TimePoint last, std::chrono::milliseconds interval) {
  return last == clock::TimePoint{} || clock::Now() - last >= interval;
}

}  // namespace

void SetCurrentLocation(const Configuration& config, ValueContext& values, const Location& location,
                        SDKErrorPtr last_error) {
  // When the configuration names location providers, they decide the location, and both the
  // persisted and the answered locations are ignored.
  if (!config.GetGlobal().GetLocation().GetProviders().empty()) return;
  // An empty location, as a failed report passes, is still handed to the value store with its
  // error, only not logged.
  if (!location.IsEmpty()) {
    log::Base()->Infof("current client area info is {{Region:{}, Zone:{}, Campus:{}}}", location.Region, location.Zone,
                       location.Campus);
  }
  // The ready line is written only when the value store's call returns true.
  if (values.SetCurrentLocation(location, std::move(last_error))) log::Base()->Infof("client area info is ready");
}

// The configured report interval is cast to milliseconds once here, and every Process compares
// against it.
ReportClientCallBack::ReportClientCallBack(std::shared_ptr<ServerConnector> connector,
                                           std::shared_ptr<LocalRegistry> registry,
                                           std::vector<std::shared_ptr<StatReporter>> reporters,
                                           const Configuration& config, ValueContext& values)
    : connector_(std::move(connector)),
      registry_(std::move(registry)),
      reporters_(std::move(reporters)),
      config_(config),
      values_(values),
      interval_(
          std::chrono::duration_cast<std::chrono::milliseconds>(config.GetGlobal().GetAPI().GetReportInterval())) {
  v1::Response persisted;
  // A missing or unreadable file only logs a warning, and the location then stays unset until a
  // report is answered.
  if (auto st = registry_->LoadPersistedMessage(kClientInfoFile, persisted); !st.ok()) {
    log::Base()->Warnf("fail to load local region info from {}, err is {}", kClientInfoFile, st.error()->Error());
    return;
  }
  const auto& location = persisted.client().location();
  // The location an earlier report answer persisted (through PersistHandler) is set at
  // construction, before any report of this run is answered.
  SetCurrentLocation(config_, values_,
                     Location{location.region().value(), location.zone().value(), location.campus().value()}, nullptr);
}

schedule::TaskResult ReportClientCallBack::Process(const std::string&, const schedule::TaskValue&,
                                                   clock::TimePoint last_process_time) {
  // Not due yet: nothing is built or sent on this tick.
  if (!Due(last_process_time, interval_)) return schedule::SKIP;
  ReportClientRequest request;
  request.Version = kClientVersion;
  request.Timeout = config_.GetGlobal().GetAPI().GetTimeout();
  request.Host = config_.GetGlobal().GetAPI().GetBindIP();
  for (const auto& reporter : reporters_) {
    // Reporters whose info has an empty target are left out of the request.
    if (StatInfo info = reporter->Info(); !info.Target.empty()) request.StatInfos.push_back(std::move(info));
  }
  // Without a token the request keeps its default ID.
  if (auto token = values_.GetToken()) request.ID = token->UID;
  // The handler holds its own copy of the registry pointer, so the registry stays alive for as
  // long as the connector keeps the handler.
  request.PersistHandler = [registry = registry_](const google::protobuf::Message& answer) {
    return registry->PersistMessage(kClientInfoFile, answer);
  };
  if (auto st = request.Validate(); !st.ok()) {
    log::Base()->Errorf("report client request fatal validate error:{}", st.error()->Error());
    // A request that fails validation ends the task with TERMINATE instead of being retried on the
    // next tick.
    return schedule::TERMINATE;
  }
  // A report still on its way (a slow centre) is not joined by another one.
  if (reporting_->exchange(true)) return schedule::CONTINUE;
  // The call waits for the discover connections first; that wait is the
  // connector's timer or notifier, not this worker.
  connector_->CallWhenReady(reports_, [this, request = std::move(request)] {
    // The flag is cleared only after Report returns, so the next due tick after that may start
    // another report.
    Report(request);
    reporting_->store(false);
  });
  return schedule::CONTINUE;
}

void ReportClientCallBack::Report(const ReportClientRequest& request) {
  // On failure an empty location is recorded together with the error; on success, the answer's
  // region, zone and campus with no error.
  auto answer = connector_->ReportClient(request);
  if (!answer.ok()) {
    log::Base()->Errorf("report client info:{{Version:{} Host:{} ID:{}}}, error:{}", request.Version, request.Host,
                        request.ID, answer.error()->Error());
    SetCurrentLocation(config_, values_, Location{}, answer.error());
    return;
  }
  SetCurrentLocation(config_, values_, Location{answer->Region, answer->Zone, answer->Campus}, nullptr);
}

void ReportClientCallBack::OnTaskEvent(schedule::TaskEvent event) {
  // The task's end is the reports' end: nothing reports for a context after it.
  if (event == schedule::EventStop) reports_->Close();
}

schedule::TaskResult ConfigReportCallBack::Process(const std::string&, const schedule::TaskValue&,
                                                   clock::TimePoint last_process_time) {
  // The statistic goes out at most every 300000 ms, however often the routine ticks.
  if (!Due(last_process_time, kConfigReportInterval)) return schedule::SKIP;
  if (auto st = engine_.SyncReportStat(SDKCfgStat, std::any()); !st.ok()) {
    // Without a token the log line shows the fields of a default token.
    auto token = engine_.GetContext()->GetToken().value_or(SDKToken{});
    log::Base()->Errorf("report sdk config info, IP: {}, PID: {}, UID: {}, error:{}", token.IP, token.PID, token.UID,
                        st.error()->Error());
    // A failed report gives SKIP, not TERMINATE, so the task keeps running.
    return schedule::SKIP;
  }
  return schedule::CONTINUE;
}

schedule::TaskResult ServerServiceCallBack::Process(const std::string&, const schedule::TaskValue& value,
                                                    clock::TimePoint last_process_time) {
  if (!Due(last_process_time, kServerServiceInterval)) return schedule::SKIP;
  const ServiceKey* service = value.Service();
  // A value that stands for no service, such as AllEqualsComparable, ends the task, since there is
  // nothing to discover.
  if (service == nullptr) return schedule::TERMINATE;
  log::Base()->Debugf("start to discover server service {}", service->String());
  const auto start = clock::Now();
  // All instances of the service, and its routing, as the connector needs both.
  GetAllInstancesRequest request;
  request.Namespace = service->Namespace;
  request.Service = service->Service;
  CommonInstancesRequest record;
  InitByGetAllRequest(record, request, engine_.GetConfiguration());
  // Destination routing is switched on so that the fetch also brings the service's route rule,
  // which the routing update below uses.
  record.Trigger.EnableDstRoute = true;
  // A failed fetch gives CONTINUE so that the next due tick tries again; a time-out is logged as a
  // warning and any other error as an error.
  if (auto st = engine_.SyncGetResources(record); !st.ok()) {
    const std::string consumed = FormatGoDuration(clock::Now() - start);
    if (st.error()->ErrorCode() == ErrCodeAPITimeoutError) {
      log::Base()->Warnf("timeout discover server service, {}, consumed time: {}", service->String(), consumed);
    } else {
      log::Base()->Errorf("fail to discover server service {}, consumed time {}, err is {}", service->String(),
                          consumed, st.error()->Error());
    }
    return schedule::CONTINUE;
  }
  // Failures of either connector update are only logged and do not change the task's result.
  if (auto st = connector_->UpdateServers(ServiceEventKey{*service, EventInstances}); !st.ok()) {
    log::Base()->Errorf("fail to update server service {} instances, err is {}", service->String(),
                        st.error()->Error());
  }
  if (auto st = connector_->UpdateServers(ServiceEventKey{*service, EventRouting}); !st.ok()) {
    log::Base()->Errorf("fail to update server service {} routing, err is {}", service->String(), st.error()->Error());
  }
  // Data served from the local cache does not count as found, so the task goes on discovering.
  if (record.DstInstances && record.DstInstances->IsCacheLoaded()) {
    log::Base()->Warnf(
        "success to discover server service instances of {}, but it is loaded from cache, continue to discover next "
        "time",
        service->String());
    return schedule::CONTINUE;
  }
  if (record.RouteInfo.DestRouteRule && record.RouteInfo.DestRouteRule->IsCacheLoaded()) {
    log::Base()->Warnf(
        "success to discover server service route of {}, but it is loaded from cache, continue to discover next time",
        service->String());
    return schedule::CONTINUE;
  }
  log::Base()->Infof("success to discover server service {}", service->String());
  // TERMINATE only when both instances and routing came from the server, which ends this task.
  return schedule::TERMINATE;
}

}  // namespace corvane
