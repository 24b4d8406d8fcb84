// The agent's process-wide log.
//
// One tab-separated line per entry: local time with milliseconds, level, the
// caller's last directory/file:line, the message, and a JSON object with the
// "error" field only for ErrorfWithErr with an error present. Lines go to a
// size-rotated file under <installation dir>/logs/ and, when LogPrintTag is
// set, also to standard output at every level.
//
//   logger::InitLogger(logger::NewConfig(cmd_config.LogLevel));
//   logger::Infof("File moved successfully from  {} to {}", from, to);
//   logger::ErrorfWithErr(st.error(), "create file {} error:", name);
//
// Templates use fmt's "{}" placeholders; the caller is captured automatically.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include "corvane/base/source_location.h"

#include "corvane/base/result.h"

namespace corvane::agent::logger {

// Logger settings; NewConfig fills the defaults.
struct Config {
  std::string BaseDirectoryName;  // directory of the log file under the installation directory
  std::string DirectoryName;      // carried for completeness; the log path does not use it
  std::string FileName;           // name of the active log file
  int LogFileMaxSize = 0;         // megabytes
  int LogFileMaxBackups = 0;
  int LogFileMaxAge = 0;  // days
  bool LogFileCompress = false;
  bool LogPrintTag = false;  // copy every line to standard output
  std::string LogLevel;      // "DEBUG", "WARN" or "ERROR" select their level; anything else selects info
  // "json": one JSON object per line (time with its zone, level, caller, msg,
  // error); anything else: the tab-separated text line.
  std::string LogFormat;
  // Standard output is the journal: its copy of each line starts with the
  // syslog priority ("<3>" error ... "<7>" debug) and a message of several
  // lines is folded into one, so that journald files one entry at its level.
  bool JournalPrefix = false;
};

// Whether standard output is the journal stream systemd handed us
// (JOURNAL_STREAM names the device and inode of standard output).
bool StdoutIsJournal();

// The levels -log-level takes; empty means the default (info, standard output at every level).
bool IsValidLogLevel(const std::string& level);

using Option = std::function<void(Config&)>;

// Defaults ("logs", "info", "corvane-config-agent.log", 128 MB, 7 backups,
// 1 day, compressed, printed, text, journal prefix when standard output is the
// journal) with LogLevel = log_level, then each option in order.
Config NewConfig(std::string log_level, std::initializer_list<Option> opts = {});

// The log file for an executable at `executable_path`: the executable's
// directory's parent / BaseDirectoryName / FileName. An empty executable path
// gives the relative path BaseDirectoryName / FileName.
std::string LogFilePath(const Config& config, const std::string& executable_path);

// Builds and installs the process-wide logger; the log file hangs off the
// running executable's installation directory.
void InitLogger(const Config& config);

// Installs the process-wide logger on an explicit file (tests and tools).
void InitLoggerAt(const Config& config, const std::string& log_file_path);

enum class Level { kDebug, kInfo, kWarn, kError };

// The error carried by ErrorfWithErr: present (its text) or absent.
class ErrorField {
 public:
  ErrorField(std::nullopt_t) {}                               // NOLINT: implicit by design
  ErrorField(const Error& error) : text_(error.message()) {}  // NOLINT: implicit by design
  ErrorField(const std::optional<Error>& error) {             // NOLINT: implicit by design
    if (error) text_ = error->message();
  }
  // The client library's errors: shared pointers to values with an Error() text.
  template <typename Ptr>
  requires requires(const Ptr& error) {
    { error->Error() } -> std::convertible_to<std::string>;
    {static_cast<bool>(error)};
  }
  ErrorField(const Ptr& error) {  // NOLINT: implicit by design
    if (error) text_ = error->Error();
  }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// Writes one entry; the formatting front-ends below call this.
void Write(Level level, const SourceLocation& caller, std::string_view message,
           const std::optional<std::string>& error_text = std::nullopt);

// Whether an entry of `level` reaches any target (file or standard output).
bool Enabled(Level level);

#define CORVANE_AGENT_LOG_FRONTEND(Name, LevelValue)                                                        \
  template <typename... Args>                                                                               \
  struct Name {                                                                                             \
    Name(fmt::format_string<Args...> format, Args&&... args,                                                \
         const SourceLocation& caller = SourceLocation::current()) {                                        \
      if (Enabled(LevelValue)) Write(LevelValue, caller, fmt::format(format, std::forward<Args>(args)...)); \
    }                                                                                                       \
  };                                                                                                        \
  template <typename... Args>                                                                               \
  Name(fmt::format_string<Args...>, Args&&...) -> Name<Args...>;

CORVANE_AGENT_LOG_FRONTEND(Debugf, Level::kDebug)
CORVANE_AGENT_LOG_FRONTEND(Infof, Level::kInfo)
CORVANE_AGENT_LOG_FRONTEND(Warnf, Level::kWarn)
CORVANE_AGENT_LOG_FRONTEND(Errorf, Level::kError)

#undef CORVANE_AGENT_LOG_FRONTEND

// Logs at error level with an extra "error" field holding the error's text;
// without an error the field is left out.
template <typename... Args>
struct ErrorfWithErr {
  ErrorfWithErr(ErrorField error, fmt::format_string<Args...> format, Args&&... args,
                const SourceLocation& caller = SourceLocation::current()) {
    Write(Level::kError, caller, fmt::format(format, std::forward<Args>(args)...), error.text());
  }
};
template <typename... Args>
ErrorfWithErr(ErrorField, fmt::format_string<Args...>, Args&&...) -> ErrorfWithErr<Args...>;

}  // namespace corvane::agent::logger
