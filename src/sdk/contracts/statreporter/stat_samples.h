// The values that come with a statistic (the `value` of ReportStat), per
// statistic type. A reporter reads only the types it records:
//
//   ServiceStat       -> ServiceCallResult
//   RateLimitStat     -> RateLimitGauge
//   CircuitBreakStat  -> CircuitBreakGauge
//
//   ServiceCallResult call{.CalledInstance = instance, .Method = "/Get", .RetStatus = "success",
//                          .RetCode = 0, .Delay = std::chrono::milliseconds(12)};
//   engine.SyncReportStat(ServiceStat, std::any(call));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/consumer.h"
#include "corvane/instance.h"
#include "corvane/service_key.h"

namespace corvane {

// ServiceCallResult and kRetStatusSuccess are those of the public consumer API.

enum QuotaResultCode : int { QuotaResultOk = 0, QuotaResultLimited = -1 };

// Kinds of rate-limit argument; their names label the series.
enum ArgumentType : int {
  ArgumentTypeCustom = 0,
  ArgumentTypeMethod = 1,
  ArgumentTypeHeader = 2,
  ArgumentTypeQuery = 3,
  ArgumentTypeCallerService = 4,
  ArgumentTypeCallerIP = 5,
  ArgumentTypePath = 6,
  ArgumentTypeCookie = 7,
};

struct RateLimitArgument {
  ArgumentType Type = ArgumentTypeCustom;
  std::string Key;
  std::string Value;
};

// The outcome of one rate-limit decision.
struct RateLimitGauge {
  std::string Namespace;
  std::string Service;
  std::string Method;
  std::vector<RateLimitArgument> Arguments;
  QuotaResultCode Result = QuotaResultOk;
  std::string RuleName;
};

// A change of an instance's circuit-breaker status.
struct CircuitBreakGauge {
  InstancePtr ChangeInstance;
  std::string Method;
  CircuitBreakerStatus CBStatus;
};

}  // namespace corvane
