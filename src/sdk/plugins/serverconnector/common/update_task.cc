/*
 * Gives the text forms that logs use for task states, time slots and tasks, and decides whether a
 * task is due for another request.
 */
#include "sdk/plugins/serverconnector/common/update_task.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane::serverconnector {

std::string_view TaskStateToString(int state) {
  switch (state) {
    case firstTask:
      return "firstTask";
    case retryTask:
      return "retryTask";
    case longRunning:
      return "longRunning";
    default:
      return "unknown";
  }
}

std::string AtomicTime::String() const {
  if (!IsSet()) return "<nil>";
  return LocalTimeText(Get());
}

std::string LocalTimeText(clock::TimePoint time) {
  // Converts at whole-second resolution in local time; the fraction of a second is dropped.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  // The formatted text is 19 characters, well inside the 32-byte buffer.
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool ServiceUpdateTask::NeedUpdate(clock::TimePoint now) const {
  // A first task, or one never answered, is always due; otherwise e.g. last update 10:00:00 with a
  // 30 s interval is due from 10:00:30 on, inclusive.
  if (longRun.load() == firstTask || !lastUpdateTime.IsSet()) return true;
  return lastUpdateTime.Get() + updateInterval <= now;
}

std::string ServiceUpdateTask::String() const {
  return fmt::format("{{namespace: \"{}\", service: \"{}\", event: {}, longRun: {}}}", Key.ServiceKey.Namespace,
                     Key.ServiceKey.Service, Key.Type, TaskStateToString(longRun.load()));
}

}  // namespace corvane::serverconnector
