/*
 * Maps between client event types and discovery wire types through one table, checks a discovery
 * response against the key it should answer, and builds and parses backup file names. All three
 * type lookups search the same table, so a type absent from it is unknown in every direction.
 * ValidateMessage checks in a fixed order: message type, then server exception code, event type
 * and presence of a service, and, given a key, the names and the event type. KeyOfCacheFileName
 * reverses CacheFileName by splitting at '#' and unescaping each name.
 */
#include "sdk/model/pb/discover_message.h"

#include <google/protobuf/util/json_util.h>

#include <array>

#include <vector>
#include "common/query_escape.h"

namespace corvane::localregistry {
namespace {

struct EventMapping {
  EventType Event;
  v1::DiscoverRequest::DiscoverRequestType Discover;
};

// Lookups scan from the front and return the first match, so each event type and each discover
// type should appear once.
constexpr std::array kEventMappings = {
    EventMapping{EventInstances, v1::DiscoverRequest::INSTANCE},
    EventMapping{EventRouting, v1::DiscoverRequest::ROUTING},
    EventMapping{EventRateLimiting, v1::DiscoverRequest::RATE_LIMIT},
    EventMapping{EventServices, v1::DiscoverRequest::SERVICES},
    EventMapping{EventCircuitBreaker, v1::DiscoverRequest::CIRCUIT_BREAKER},
    EventMapping{EventFaultDetect, v1::DiscoverRequest::FAULT_DETECTOR},
};

}  // namespace

std::optional<EventType> EventTypeOfDiscover(v1::DiscoverResponse::DiscoverResponseType type) {
  for (const EventMapping& mapping : kEventMappings) {
    // Request and response types are distinct enums, so they are compared by numeric value. A
    // response type matches the table entry whose request type has the same number.
    if (static_cast<int>(mapping.Discover) == static_cast<int>(type)) return mapping.Event;
  }
  return std::nullopt;
}

v1::DiscoverRequest::DiscoverRequestType DiscoverTypeOfEvent(EventType type) {
  for (const EventMapping& mapping : kEventMappings) {
    if (mapping.Event == type) return mapping.Discover;
  }
  // Event types missing from the table map to UNKNOWN rather than failing.
  return v1::DiscoverRequest::UNKNOWN;
}

std::optional<EventType> EventTypeFromString(std::string_view text) {
  for (const EventMapping& mapping : kEventMappings) {
    if (EventTypeToString(mapping.Event) == text) return mapping.Event;
  }
  return std::nullopt;
}

std::string ResponseToJson(const google::protobuf::Message& message) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

std::optional<DiscoverError> ValidateMessage(const ServiceEventKey* key, const google::protobuf::Message& message) {
  const auto* response = dynamic_cast<const v1::DiscoverResponse*>(&message);
  if (response == nullptr) {
    return DiscoverError{ErrorCodeRpcError, "invalid message type " + message.GetTypeName()};
  }
  // Dividing the server code by RetCodeDivFactor gives its class. The server-exception class is
  // reported with the server's own info text and is checked before any content.
  if (response->code().value() / RetCodeDivFactor == ServerExceptionRetCode) {
    return DiscoverError{ErrCodeServerError, response->info().value()};
  }
  const auto event_type = EventTypeOfDiscover(response->type());
  if (!event_type) {
    return DiscoverError{ErrCodeInvalidServerResponse,
                         "invalid event type " + v1::DiscoverResponse::DiscoverResponseType_Name(response->type())};
  }
  if (!response->has_service()) {
    return DiscoverError{ErrCodeInvalidServerResponse,
                         "service is empty, response text is " + ResponseToJson(*response)};
  }
  // Without a key, only checks on the message itself apply, as for a backup file read without a
  // known key.
  if (key == nullptr) return std::nullopt;
  const std::string& ns = response->service().namespace_().value();
  const std::string& name = response->service().name().value();
  if (ns != key->ServiceKey.Namespace || name != key->ServiceKey.Service) {
    return DiscoverError{ErrCodeInvalidServerResponse,
                         fmt::format("namespace not match, expect {}, found {}", key->ServiceKey.Namespace, ns)};
  }
  // Reached only after the names match, so a wrong name is reported first even if the type is also
  // wrong.
  if (*event_type != key->Type) {
    return DiscoverError{ErrCodeInvalidServerResponse,
                         fmt::format("eventType not match, expect {}, found {}", key->Type, *event_type)};
  }
  return std::nullopt;
}

std::string CacheFileName(const ServiceEventKey& key) {
  return fmt::format("svc#{}#{}#{}.json", QueryEscape(key.ServiceKey.Namespace), QueryEscape(key.ServiceKey.Service),
                     EventTypeToString(key.Type));
}

Result<ServiceEventKey> KeyOfCacheFileName(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".json";
  // Names without the .json suffix are rejected before any splitting.
  if (file_name.size() < kSuffix.size() || !file_name.ends_with(kSuffix)) {
    return Fail(fmt::format("not a cache file name {}", file_name));
  }
  std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  std::vector<std::string_view> parts;
  // Splits at every '#' and keeps empty segments. "svc#a#b#routing" gives svc, a, b and routing,
  // while "svc##b#routing" gives an empty namespace.
  for (std::size_t start = 0;;) {
    const std::size_t hash = stem.find('#', start);
    parts.push_back(stem.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  // Exactly four parts are required, so a name whose escaped parts still hold a '#' gives more
  // parts and is rejected.
  if (parts.size() != 4 || parts[0] != "svc") return Fail(fmt::format("not a cache file name {}", file_name));
  auto ns = QueryUnescape(parts[1]);
  if (!ns) return Fail(fmt::format("invalid URL escape \"{}\"", parts[1]));
  auto service = QueryUnescape(parts[2]);
  if (!service) return Fail(fmt::format("invalid URL escape \"{}\"", parts[2]));
  auto event = EventTypeFromString(parts[3]);
  if (!event) return Fail(fmt::format("unknow event type {}", parts[3]));
  // Namespace and service are unescaped before they form the key, matching the escaping done by
  // CacheFileName.
  return ServiceEventKey{ServiceKey{std::move(*ns), std::move(*service)}, *event};
}

}  // namespace corvane::localregistry
