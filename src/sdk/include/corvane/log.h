/// @file
/// The client library's six process-wide loggers.
///
/// Every component logs through one of six named slots (base, stat, statReport,
/// detect, network, cache), each backed by its own rotating file. A logger
/// implementation is a "creator" registered by name; RegisterDefaultLoggers()
/// registers the built-in "zaplog" creator, which fills all six slots with their
/// default files. Call it once at program start, before any client context.
///
/// @code
/// corvane::log::RegisterDefaultLoggers();
/// auto logger = corvane::log::GetBaseLogger();
/// logger->Infof("[Config] start long polling, {} files", count);
/// logger->Warnf("disk 100% full");   // no arguments: written verbatim
/// @endcode
///
/// With arguments the template uses fmt's "{}" placeholders and is checked at
/// compile time; without arguments the text is written as it is, braces and
/// percent signs included. The caller's file and line are captured
/// automatically. A message whose level is filtered out is never formatted.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include "corvane/base/export.h"
#include "corvane/base/source_location.h"

#include "corvane/base/result.h"
#include "corvane/sdk_error.h"

namespace corvane::log {

/// Levels, least to most severe; NoneLog switches a logger off.
///@{
inline constexpr int TraceLog = 0;
inline constexpr int DebugLog = 1;
inline constexpr int InfoLog = 2;
inline constexpr int WarnLog = 3;
inline constexpr int ErrorLog = 4;
inline constexpr int FatalLog = 5;
inline constexpr int NoneLog = 6;
inline constexpr int minLogLevel = TraceLog;
inline constexpr int maxLogLevel = NoneLog;
///@}

/// The level each logger starts with.
///@{
inline constexpr int DefaultLogLevel = InfoLog;
inline constexpr int DefaultBaseLogLevel = DefaultLogLevel;
inline constexpr int DefaultStatLogLevel = DefaultLogLevel;
inline constexpr int DefaultStatReportLogLevel = DefaultLogLevel;
inline constexpr int DefaultDetectLogLevel = DefaultLogLevel;
inline constexpr int DefaultNetworkLogLevel = DefaultLogLevel;
inline constexpr int DefaultCacheLogLevel = DefaultLogLevel;
///@}

/// Defaults of Options: rotation at 50 MB, 30 days and 5 backups; failures of the logging go to standard error.
///@{
inline constexpr int DefaultRotationMaxSize = 50;  ///< megabytes
inline constexpr int DefaultRotationMaxAge = 30;   ///< days
inline constexpr int DefaultRotationMaxBackups = 5;
inline constexpr std::string_view DefaultErrorOutputPath = "stderr";
///@}

/// The name under which the built-in creator registers itself.
inline constexpr std::string_view ZapLogPluginName = "zaplog";

/// Slots of the process-wide container.
///@{
inline constexpr int BaseLogger = 0;
inline constexpr int StatLogger = 1;
inline constexpr int StatReportLogger = 2;
inline constexpr int DetectLogger = 3;
inline constexpr int NetworkLogger = 4;
inline constexpr int CacheLogger = 5;
inline constexpr int MaxLogger = 6;
///@}

/// Settings of one logger. The member defaults are the library's defaults,
/// except RotateOutputPath, which every logger must be given.
struct CORVANE_EXPORT Options {
  std::vector<std::string> OutputPaths;  ///< extra sinks: file paths, "stdout" or "stderr"
  std::vector<std::string> ErrorOutputPaths{std::string(DefaultErrorOutputPath)};  ///< failures of the logging itself
  std::string RotateOutputPath;                                                    ///< the log file
  /// Size in megabytes at which the file is rotated.
  int RotationMaxSize = DefaultRotationMaxSize;
  /// Days a rotated file is kept.
  int RotationMaxAge = DefaultRotationMaxAge;
  /// How many rotated files are kept.
  int RotationMaxBackups = DefaultRotationMaxBackups;
  /// The least severe level written.
  int LogLevel = DefaultLogLevel;

  /// Lists every problem, not just the first, so one round of fixing suffices.
  Status Verify() const;
};

/// The default options for a logger writing to `rotate_output_path` at `log_level`.
CORVANE_EXPORT Options CreateDefaultLoggerOptions(std::string rotate_output_path, int log_level);

/// "{OutputPaths:[a b] ErrorOutputPaths:[stderr] RotateOutputPath:... LogLevel:2}".
CORVANE_EXPORT std::string FormatOptions(const Options& options);

/// A template checked against Args at compile time, together with the place it was written.
template <typename... Args>
class FormatAt {
 public:
  /// Checks `text` against Args where the call is written and records that place.
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view>
  consteval FormatAt(const Text& text,  // NOLINT: implicit so call sites pass a plain literal
                     SourceLocation where = SourceLocation::current())
      : format_(text), caller_(where) {}

  /// The checked template.
  fmt::format_string<Args...> format() const { return format_; }
  /// Where the call was written.
  const SourceLocation& caller() const { return caller_; }

 private:
  fmt::format_string<Args...> format_;
  SourceLocation caller_;
};

/// Defines the two call forms of one level: a checked template with arguments,
/// and a runtime text without arguments that is written verbatim.
#define CORVANE_SDK_LOG_LEVEL_METHOD(Name, LevelValue)                                             \
  template <typename... Args>                                                                      \
  void Name(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {                      \
    if (IsLevelEnabled(LevelValue)) {                                                              \
      Log(LevelValue, format.caller(), fmt::format(format.format(), std::forward<Args>(args)...)); \
    }                                                                                              \
  }                                                                                                \
  void Name(std::string_view message, const SourceLocation& caller = SourceLocation::current()) {  \
    if (IsLevelEnabled(LevelValue)) Log(LevelValue, caller, message);                              \
  }

/// What every component logs through. Implementations must be safe for use
/// from any thread.
class CORVANE_EXPORT Logger {
 public:
  virtual ~Logger() = default;

  CORVANE_SDK_LOG_LEVEL_METHOD(Tracef, TraceLog)
  CORVANE_SDK_LOG_LEVEL_METHOD(Debugf, DebugLog)
  CORVANE_SDK_LOG_LEVEL_METHOD(Infof, InfoLog)
  CORVANE_SDK_LOG_LEVEL_METHOD(Warnf, WarnLog)
  CORVANE_SDK_LOG_LEVEL_METHOD(Errorf, ErrorLog)
  /// Ends the process after writing, unless the logger filters fatal lines out.
  CORVANE_SDK_LOG_LEVEL_METHOD(Fatalf, FatalLog)

  /// True when a line of `level` would be written: `level` is at least the
  /// logger's level. IsLevelEnabled(NoneLog) is true exactly for a switched-off logger.
  virtual bool IsLevelEnabled(int level) const = 0;
  /// Refuses levels outside [minLogLevel, maxLogLevel] and keeps the old one.
  virtual SDKStatus SetLogLevel(int level) = 0;

  /// Writes one finished message of `level` as coming from `caller`; the
  /// front-ends above have already filtered by level.
  virtual void Log(int level, const SourceLocation& caller, std::string_view message) = 0;
};

#undef CORVANE_SDK_LOG_LEVEL_METHOD

/// A logger that writes below one directory, which must exist before use.
class CORVANE_EXPORT DirLogger : public Logger {
 public:
  /// The directory the logger writes into.
  virtual std::string GetLogDir() const = 0;
};

/// Builds a logger named `name` ("base", ...) from verified options; a negative
/// options.LogLevel stands for `default_level`.
using LoggerCreator = std::function<SDKResult<std::shared_ptr<Logger>>(const std::string& name, const Options& options,
                                                                       int default_level)>;

/// Files `creator` under `name`. Registering "zaplog" at once configures all six
/// slots with their defaults; if any of them fails the process reports the
/// failures on standard error and exits with status 1.
CORVANE_EXPORT void RegisterLoggerCreator(const std::string& name, LoggerCreator creator);

/// Registers the built-in "zaplog" creator, once per process however often it is called.
CORVANE_EXPORT void RegisterDefaultLoggers();

/// The logger of a slot, or nullptr while the slot was never configured.
///@{
CORVANE_EXPORT std::shared_ptr<Logger> GetBaseLogger();
CORVANE_EXPORT std::shared_ptr<Logger> GetStatLogger();
CORVANE_EXPORT std::shared_ptr<Logger> GetStatReportLogger();
CORVANE_EXPORT std::shared_ptr<Logger> GetDetectLogger();
CORVANE_EXPORT std::shared_ptr<Logger> GetNetworkLogger();
CORVANE_EXPORT std::shared_ptr<Logger> GetCacheLogger();
///@}

/// The logger of a slot, or one that drops every line while the slot is empty:
/// what components log through, so that they never check for a configured slot.
///@{
CORVANE_EXPORT std::shared_ptr<Logger> Base();
CORVANE_EXPORT std::shared_ptr<Logger> Stat();
CORVANE_EXPORT std::shared_ptr<Logger> StatReport();
CORVANE_EXPORT std::shared_ptr<Logger> Detect();
CORVANE_EXPORT std::shared_ptr<Logger> Network();
CORVANE_EXPORT std::shared_ptr<Logger> Cache();
///@}

/// Creates the slot's logger with `plugin_name`'s creator and replaces the
/// slot's current logger with it; the slot is unchanged on failure.
///@{
CORVANE_EXPORT SDKStatus ConfigBaseLogger(const std::string& plugin_name, const Options& options);
CORVANE_EXPORT SDKStatus ConfigStatLogger(const std::string& plugin_name, const Options& options);
CORVANE_EXPORT SDKStatus ConfigStatReportLogger(const std::string& plugin_name, const Options& options);
CORVANE_EXPORT SDKStatus ConfigDetectLogger(const std::string& plugin_name, const Options& options);
CORVANE_EXPORT SDKStatus ConfigNetworkLogger(const std::string& plugin_name, const Options& options);
CORVANE_EXPORT SDKStatus ConfigCacheLogger(const std::string& plugin_name, const Options& options);
///@}

/// As above with the slot's default options: its default file (with a leading
/// "$HOME" resolved), error output "stderr", 50 MB, 30 days, 5 backups, level 2.
///@{
CORVANE_EXPORT SDKStatus ConfigDefaultBaseLogger(const std::string& plugin_name);
CORVANE_EXPORT SDKStatus ConfigDefaultStatLogger(const std::string& plugin_name);
CORVANE_EXPORT SDKStatus ConfigDefaultStatReportLogger(const std::string& plugin_name);
CORVANE_EXPORT SDKStatus ConfigDefaultDetectLogger(const std::string& plugin_name);
CORVANE_EXPORT SDKStatus ConfigDefaultNetworkLogger(const std::string& plugin_name);
CORVANE_EXPORT SDKStatus ConfigDefaultCacheLogger(const std::string& plugin_name);
///@}

/// Every slot's logger in slot order (nullptr for slots never configured), for
/// start-up checks of the loggers' directories.
CORVANE_EXPORT std::vector<std::shared_ptr<Logger>> GetAllLoggers();

}  // namespace corvane::log
