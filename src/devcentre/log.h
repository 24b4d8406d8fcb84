// Plain log lines of the development centre, one per event:
//   2024-05-01 10:00:00.123 INFO publish demo/app/app.yaml version=3
// Lines go to standard error unless a sink is given (tests capture them).
// Callers log names, versions and reasons, never file content or the token.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::devcentre {

class Log {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit Log(Sink sink = {}) : sink_(std::move(sink)) {}

  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Write("INFO", fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    Write("WARN", fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Write("ERROR", fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void Write(std::string_view level, const std::string& message) EXCLUDES(mu_);

  Mutex mu_;
  Sink sink_ GUARDED_BY(mu_);  // lines reach it one at a time
};

// A name from disk or from a request, quoted and escaped so that control
// characters cannot forge log lines.
std::string Quoted(std::string_view name);

// A value from a request shown as one field of a line: as it is when it is
// plain printable ASCII without quotes (and without spaces, unless the field
// ends the line), else quoted and escaped, so that neither a line nor a field
// can be forged.
std::string Field(std::string_view value, bool last = false);

}  // namespace corvane::devcentre
