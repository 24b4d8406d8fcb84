// The built-in "zaplog" logger: one tab-separated text line per entry,
//
//   2024-03-05 14:07:09.004512Z	info	base	flow/engine.cc:88	engine started
//
// (local time with a literal Z, level, logger name, caller, message) written to
// a size-rotated file and to any extra outputs the options name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "corvane/log.h"

namespace corvane::log {

// The "zaplog" creator: builds a logger named `name` from `options`. A level
// of NoneLog or more switches it off; a negative level stands for `default_level`.
SDKResult<std::shared_ptr<Logger>> NewZapLogger(const std::string& name, const Options& options, int default_level);

// "2006-01-02 15:04:05.000000Z" in local time; the Z is written whatever the zone.
std::string FormatZapTimestamp(std::chrono::system_clock::time_point t);

// "logLevel must be in [0, 6], now is <level>": shared by option checks and SetLogLevel.
std::string LogLevelRangeError(int level);

}  // namespace corvane::log
