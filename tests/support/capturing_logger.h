// Keeps a client library logger's lines in memory, so that tests can assert
// on exact log texts. Install it into the slots a test reads:
//
//   auto lines = InstallCapturingLogger(&log::ConfigNetworkLogger);
//   ...
//   EXPECT_TRUE(lines->Contains("connection {ID: "));
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/log.h"

namespace corvane::testing {

class CapturingLogger final : public log::Logger {
 public:
  bool IsLevelEnabled(int level) const override { return level >= log::TraceLog && level < log::NoneLog; }
  SDKStatus SetLogLevel(int) override { return {}; }
  void Log(int level, const SourceLocation&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(LevelName(level)) + " " + std::string(message));
  }

  // Every line as "<LEVEL> <message>".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of lines containing `text`.
  std::size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static std::string_view LevelName(int level) {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    return level >= 0 && level < 6 ? kNames[level] : "NONE";
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Puts a fresh capturing logger into a slot through its Config function
// (e.g. &log::ConfigBaseLogger) and returns it.
inline std::shared_ptr<CapturingLogger> InstallCapturingLogger(SDKStatus (*config_slot)(const std::string&,
                                                                                        const log::Options&)) {
  static std::mutex mu;
  static std::shared_ptr<CapturingLogger> created;
  std::lock_guard lock(mu);
  log::RegisterLoggerCreator(
      "capturing", [](const std::string&, const log::Options&, int) -> SDKResult<std::shared_ptr<log::Logger>> {
        created = std::make_shared<CapturingLogger>();
        return std::shared_ptr<log::Logger>(created);
      });
  if (!config_slot("capturing", log::CreateDefaultLoggerOptions("capturing.log", log::TraceLog)).ok()) return nullptr;
  return created;
}

}  // namespace corvane::testing
