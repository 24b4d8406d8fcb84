// Event reporting: every change a configuration file repository fires is
// reported as a configuration event to each reporter of the context's chain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane::events {

enum BaseEventType : int { ConfigBaseEvent = 0 };

inline constexpr const char* kConfigUpdatedEventName = "ConfigUpdated";

// One configuration event; the JSON keys are the wire names of the fields.
struct ConfigEvent {
  std::string EventName;          // "event_name"
  std::string EventTime;          // "event_time": local time, 2006-01-02 15:04:05
  std::string ClientId;           // "client_id": filled by the reporter
  std::string ClientIp;           // "client_ip": filled by the reporter
  std::string ClientType;         // "client_type": "sdk" or "agent"
  std::string Namespace;          // "namespace"
  std::string ConfigGroup;        // "config_group"
  std::string ConfigFileName;     // "config_file_name"
  std::string ConfigFileVersion;  // "config_file_version": the release name; empty for a deletion
};

struct BaseEvent {
  BaseEventType BaseType = ConfigBaseEvent;
  ConfigEvent Event;
};

class EventReporter : public virtual Plugin {
 public:
  // Told once when sending to the gateway starts failing (with the cause) and once when it works again.
  using StateObserver = std::function<void(bool failing, const std::string& cause)>;

  // Must not block the caller: the reporter queues and sends on its own task.
  virtual SDKStatus ReportEvent(const BaseEvent& event) = 0;
  // A reporter with no peer whose state matters ignores the observer.
  virtual void SetStateObserver(StateObserver /*observer*/) {}
};

using EventReporterChain = std::vector<std::shared_ptr<EventReporter>>;

// Makes the registry demand EventReporter of every eventReporter implementation; once per process.
void RegisterEventReporterType();

}  // namespace corvane::events
