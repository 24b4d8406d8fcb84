// RetrySyncCall: the one retry loop of synchronous server calls (register,
// deregister, heartbeat). Network failures and server exceptions are tried
// again after `RetryInterval`, up to `MaxRetry` more times; any other failure
// returns at once.
//
//   auto answer = RetrySyncCall<Reply>("heartbeat", key, param, [&] { return connector.Heartbeat(instance); });
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "corvane/base/duration_text.h"
#include "corvane/log.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/flow/data/request_records.h"

namespace corvane {

namespace detail {
// Sleeps `interval` unless `stop` is requested first.
void SleepUnlessStopped(std::chrono::nanoseconds interval, std::stop_token stop);
}  // namespace detail

template <typename T>
SDKResult<T> RetrySyncCall(const std::string& name, const ServiceKey& service, const ControlParam& param,
                           const std::function<SDKResult<T>()>& call, std::stop_token stop = {}) {
  int retry_times = -1;
  SDKErrorPtr last_error;
  while (retry_times < param.MaxRetry) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const auto consumed = std::chrono::steady_clock::now() - start;
    if (result.ok()) return result;
    if (!Retryable(result.error()->ErrorCode())) return result;
    last_error = result.error();
    ++retry_times;
    if (retry_times >= param.MaxRetry) break;
    detail::SleepUnlessStopped(param.RetryInterval, stop);
    log::Base()->Warnf("retry {} for timeout, consume time {}, Namespace: {}, Service: {}, retry times: {}", name,
                       FormatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(consumed)),
                       service.Namespace, service.Service, retry_times);
    if (stop.stop_requested()) break;
  }
  return Fail(NewSDKError(ErrCodeAPITimeoutError, last_error, "fail to do {} after retry {} times", name, retry_times));
}

}  // namespace corvane
