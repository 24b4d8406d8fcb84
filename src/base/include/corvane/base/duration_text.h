// Durations in the short text form operators see in messages, logs and YAML:
// "0s", "500ms", "1.5s", "2m0s", "10m0s", "1h0m0s", "1µs", "-3s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvane/base/export.h"
#include "corvane/base/result.h"

namespace corvane {

CORVANE_EXPORT std::string FormatGoDuration(std::chrono::nanoseconds d);

// Parses the same form back: a sequence of decimal numbers (fractions allowed)
// each with a unit ns, us, µs, ms, s, m, h; an optional leading sign; "0" alone.
CORVANE_EXPORT Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace corvane
