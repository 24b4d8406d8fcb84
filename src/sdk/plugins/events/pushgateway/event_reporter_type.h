// The eventReporter type's interface check. It belongs with the contract in
// sdk/plugin/events; it lives beside the one implementation until it moves there.
#pragma once

namespace corvane::events {

// Registers the eventReporter type's interface check, once per process.
void RegisterEventReporterType();

}  // namespace corvane::events
