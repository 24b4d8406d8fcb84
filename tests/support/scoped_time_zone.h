// Switches the process's local time zone for one test and puts it back after;
// localtime_r only notices a new TZ after tzset().
//
//   ScopedTimeZone tz("UTC");
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace corvane::testing
