// The count of configuration events a client context gave up without the
// event gateway taking them: its event reporters add to it, its metrics
// reporter shows it as corvane_events_dropped_total. They meet in the
// context's value context, so neither needs the other.
//
//   auto dropped = events::DroppedEventsOf(*ctx.ValueCtx);   // in each plugin's Init
//   *dropped += 3;                                          // the reporter
//   out += events::RenderDroppedEvents(dropped->load());    // the metrics text
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/model/value_context.h"

namespace corvane::events {

using DroppedEventsCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The context's counter, made by the first plugin that asks (plugins initialise one after another).
inline DroppedEventsCounter DroppedEventsOf(ValueContext& values) { return values.DroppedEvents(); }

// The counter in the Prometheus text format; with `label`, its series carries
// label="value" (the value is a fixed client name, never outside text).
inline std::string RenderDroppedEvents(std::uint64_t count, std::string_view label = {}, std::string_view value = {}) {
  std::string series = "corvane_events_dropped_total";
  if (!label.empty()) series += "{" + std::string(label) + "=\"" + std::string(value) + "\"}";
  return "# HELP corvane_events_dropped_total Configuration events given up before the event gateway took them.\n"
         "# TYPE corvane_events_dropped_total counter\n" +
         series + " " + std::to_string(count) + "\n";
}

}  // namespace corvane::events
