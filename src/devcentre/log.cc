/*
 * Writes timestamped log lines, each whole under one lock, to the sink or standard error, and
 * escapes untrusted text so values cannot forge lines or fields.
 */
#include "devcentre/log.h"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdio>

namespace corvane::devcentre {

void Log::Write(std::string_view level, const std::string& message) {
  const auto now = std::chrono::system_clock::now();
  // Only the millisecond part of the time: 1714557600123 ms gives 123, and 5 is printed as "005".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string line =
      fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d} {} {}\n", fmt::localtime(std::chrono::system_clock::to_time_t(now)),
                  millis, level, message);
  MutexLock lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Quoted(std::string_view name) { return fmt::format("{:?}", name); }

std::string Field(std::string_view value, bool last) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: "a b" is quoted unless it ends the line, and any byte of 0x7f or above is quoted
    // too.
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\' || (c == ' ' && !last)) return Quoted(value);
  }
  return std::string(value);
}

}  // namespace corvane::devcentre
