/*
 * Gives the model's keys, the location and the SDK token their text forms for logs, and picks the
 * token's client UID. ServiceEventKey spells out its service key's fields inline, while
 * InstanceKey nests ServiceKey::String. InitUID takes the first non-empty source in a fixed order
 * and falls back to a random UUID only when the pod name, host name and IP are all empty.
 */
#include "corvane/service_key.h"

#include <fmt/format.h>

#include "corvane/location.h"
#include "corvane/sdk_token.h"
#include "sdk/model/uuid.h"

namespace corvane {

std::string_view EventTypeToString(EventType type) {
  switch (type) {
    case EventInstances:
      return "instance";
    case EventRouting:
      return "routing";
    case EventRateLimiting:
      return "rate_limiting";
    case EventServices:
      return "services";
    case EventCircuitBreaker:
      return "circuit_breaker";
    case EventFaultDetect:
      return "fault_detect";
  }
  // Reached for values outside the enumerators, such as an integer cast to EventType.
  return "unknown";
}

std::string ServiceKey::String() const {
  return fmt::format("{{namespace: \"{}\", service: \"{}\"}}", Namespace, Service);
}

std::string ServiceEventKey::String() const {
  return fmt::format("{{namespace: \"{}\", service: \"{}\", event: {}}}", ServiceKey.Namespace, ServiceKey.Service,
                     EventTypeToString(Type));
}

std::string InstanceKey::String() const {
  return fmt::format("{{service: {}, host: {}, port: {}}}", ServiceKey.String(), Host, Port);
}

std::string Location::String() const {
  return fmt::format("{{region: {}, zone: {}, campus: {}}}", Region, Zone, Campus);
}

// Order of preference: pod name alone, then host name with PID, then IP with PID. For example,
// HostName "web1" and PID 42 give "web1-42", and so does any process whose pod name is empty.
void SDKToken::InitUID() {
  if (!PodName.empty()) {
    UID = PodName;
  } else if (!HostName.empty()) {
    UID = fmt::format("{}-{}", HostName, PID);
  } else if (!IP.empty()) {
    UID = fmt::format("{}-{}", IP, PID);
  } else {
    UID = model::NewRandomUUID();
    // NewRandomUUID yields lower-case hex, so this loop turns it into upper-case hex; digits and
    // hyphens pass through unchanged.
    for (char& c : UID) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

}  // namespace corvane
