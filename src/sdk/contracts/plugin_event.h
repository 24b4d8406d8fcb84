// The small publish/subscribe bus that plugins of one context share.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "corvane/sdk_error.h"
#include "corvane/service_key.h"

namespace corvane {

// Explicit, consecutive values; subscribers are kept per value, so each kind of event needs its
// own entry.
enum class PluginEventType : std::uint32_t {
  OnInstanceLocalValueCreated = 32769,
  OnContextStarted = 32770,
  OnServiceAdded = 32771,
  OnServiceUpdated = 32772,
  OnServiceDeleted = 32773,
  OnRoutedClusterReturned = 32774,
  OnServiceLocalValueCreated = 32775,
  OnRateLimitWindowCreated = 32776,
  OnRateLimitWindowDeleted = 32777,
};

// EventObject holds whatever the publisher stored; a handler must any_cast it to exactly that
// type, or the cast fails.
struct PluginEvent {
  PluginEventType EventType{};
  std::any EventObject;
};

struct PluginEventHandler {
  std::function<SDKStatus(const PluginEvent&)> Callback;
};

// The object of OnServiceAdded / OnServiceUpdated / OnServiceDeleted.
struct ServiceEventObject {
  ServiceEventKey SvcEventKey;
  std::any OldValue;
  std::any NewValue;
};

struct RevisionChange {
  std::string OldRevision;
  std::string NewRevision;
};

// Both maps are keyed by string; UpdatedRules pairs each key with its old and new revision.
struct RateLimitDiffInfo {
  std::map<std::string, RevisionChange> UpdatedRules;
  std::map<std::string, std::string> DeletedRules;
};

}  // namespace corvane
