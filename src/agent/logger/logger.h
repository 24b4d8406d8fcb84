// The agent's log: an object its owner builds and hands to every part that logs.
//
// One tab-separated line per entry: local time with milliseconds, level, the
// caller's last directory/file:line, the message, and a JSON object with the
// "error" field only for ErrorfWithErr with an error present. Lines go to a
// size-rotated file and, when LogPrintTag is set, also to standard output.
//
//   logger::Logger log(logger::NewConfig(cmd_config.LogLevel), log_dir + "/corvane-config-agent.log");
//   log.Infof("File moved successfully from  {} to {}", from, to);
//   log.ErrorfWithErr(st.error(), "create file {} error:", name);
//
// Templates use fmt's "{}" placeholders, checked when compiled; the caller is
// captured automatically. A logger is safe to use from any thread and must
// outlive every part (and every callback) that logs to it.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/source_location.h"
#include "corvane/base/thread_annotations.h"

namespace corvane {
class RotatingFileWriter;
}  // namespace corvane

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

// A format string checked against the arguments' types when compiled,
// together with where the call was written. A member function cannot take a
// defaulted location after its argument pack, so the location rides in with
// the format string (taken by its consteval constructor at the call site).
template <typename... Args>
class FormatAt {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& format, SourceLocation caller = SourceLocation::current())  // NOLINT: implicit
      : format_(format), caller_(caller) {}

  fmt::format_string<Args...> format() const { return format_; }
  const SourceLocation& caller() const { return caller_; }

 private:
  fmt::format_string<Args...> format_;
  SourceLocation caller_;
};

class Logger {
 public:
  // Standard output only, every level, plain text: what a program logs before
  // its settings name a log file (and what a test may print to).
  Logger();
  // Lines at the config's levels go to the size-rotated file at
  // `log_file_path` and, when LogPrintTag is set, to standard output.
  Logger(const Config& config, const std::string& log_file_path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    Log(Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    Log(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    Log(Level::kWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    Log(Level::kError, format, std::forward<Args>(args)...);
  }
  // Logs at error level with an extra "error" field holding the error's text;
  // without an error the field is left out.
  template <typename... Args>
  void ErrorfWithErr(ErrorField error, FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    Write(Level::kError, format.caller(), fmt::format(format.format(), std::forward<Args>(args)...), error.text());
  }

  // Writes one entry; the formatting front-ends above call this.
  void Write(Level level, const SourceLocation& caller, std::string_view message,
             const std::optional<std::string>& error_text = std::nullopt) const EXCLUDES(stdout_mu_);

  // Whether an entry of `level` reaches any target (file or standard output).
  [[nodiscard]] bool Enabled(Level level) const;

 private:
  template <typename... Args>
  void Log(Level level, const FormatAt<std::type_identity_t<Args>...>& format, Args&&... args) {
    if (Enabled(level)) Write(level, format.caller(), fmt::format(format.format(), std::forward<Args>(args)...));
  }
  void WriteLine(Level level, const std::string& line) const EXCLUDES(stdout_mu_);

  const Config config_;
  const Level file_level_;
  // Standard output takes every level unless a level was asked for.
  const Level stdout_level_;
  const bool json_;
  const std::unique_ptr<RotatingFileWriter> writer_;  // absent: standard output only
  mutable Mutex stdout_mu_;                           // one line at a time on standard output
};

}  // namespace corvane::agent::logger
