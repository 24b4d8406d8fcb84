/*
 * Registers the eventReporter plugin type with an interface check for EventReporter, once per
 * process; later calls do nothing.
 */
#include "sdk/plugins/events/pushgateway/event_reporter_type.h"

#include <mutex>

#include "sdk/plugin/events/event_reporter.h"
#include "sdk/plugin/registry.h"

namespace corvane::events {

void RegisterEventReporterType() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPluginInterface(TypeEventReporter, InterfaceOf<EventReporter>("EventReporter")); });
}

}  // namespace corvane::events
