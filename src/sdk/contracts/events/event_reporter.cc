/*
 * Registers the check, once per process, that every eventReporter implementation provides the
 * EventReporter interface.
 */
#include "sdk/contracts/events/event_reporter.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane::events {

void RegisterEventReporterType() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPluginInterface(TypeEventReporter, InterfaceOf<EventReporter>("EventReporter")); });
}

}  // namespace corvane::events
