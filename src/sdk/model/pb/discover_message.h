// What ties a discovery response to the registry's keys: the event type of
// each kind of discovery data, the check of a response against the key it is
// meant to answer, and the names of the backup files of service data.
//
//   if (auto bad = ValidateMessage(&key, response)) return bad->Error();
//   std::string file = CacheFileName(key);   // svc#a+b#x%2Fy#instance.json
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>

#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "request.pb.h"
#include "response.pb.h"

namespace corvane::localregistry {

// The event type of a kind of discovery data; nullopt for kinds the client never requests.
std::optional<EventType> EventTypeOfDiscover(v1::DiscoverResponse::DiscoverResponseType type);
// The discovery request type of an event type; UNKNOWN for types outside the table.
v1::DiscoverRequest::DiscoverRequestType DiscoverTypeOfEvent(EventType type);
// The event type of its text form ("instance", "routing", ...).
std::optional<EventType> EventTypeFromString(std::string_view text);

// Checks a message read from a backup file or received on a stream against
// the key it should answer (no key: only the message itself is checked).
std::optional<DiscoverError> ValidateMessage(const ServiceEventKey* key, const google::protobuf::Message& message);

// "svc#<namespace>#<service>#<event text>.json" with escaped names.
std::string CacheFileName(const ServiceEventKey& key);
// The key of a backup file name; the error text when the name is malformed.
Result<ServiceEventKey> KeyOfCacheFileName(std::string_view file_name);

// The response as protobuf JSON (camel-case names, enums by name, defaults left out).
std::string ResponseToJson(const google::protobuf::Message& message);

}  // namespace corvane::localregistry
