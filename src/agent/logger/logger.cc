/*
 * Builds and writes the agent's log entries. NewConfig and LogFilePath prepare the settings and a
 * file path, and a Logger built from them fixes its levels, format and rotating file writer once,
 * at construction. Write formats one line, either tab-separated text or a JSON object, stamped
 * with the current time and the caller's last directory and file. WriteLine sends that same line
 * to the file when its level reaches file_level_, and to standard output when LogPrintTag is set
 * and the level reaches stdout_level_. Only the standard output copy is serialised by stdout_mu_.
 */
#include "agent/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/json_text.h"
#include "common/rotating_file_writer.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::logger {
namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// "<3>" ... "<7>": the syslog priority journald reads from the start of a line.
const char* JournalPriority(Level level) {
  switch (level) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}

// Exact, case-sensitive match; any other text, "" and "info" included, gives kInfo, so no level is
// refused here.
Level LevelOf(const std::string& name) {
  if (name == "DEBUG") return Level::kDebug;
  if (name == "WARN") return Level::kWarn;
  if (name == "ERROR") return Level::kError;
  return Level::kInfo;
}

// RFC 3339 local time with milliseconds and the zone's offset: 2024-03-05T14:07:09.004+01:00.
std::string ZonedTimestamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The % 1000 keeps only the milliseconds within the current second, e.g. 1700000000123 ms gives
  // 123.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is seconds east of UTC at that moment; e.g. -16200 gives '-', 16200/3600 = 4 hours
  // and 16200%3600/60 = 30 minutes, printed -04:30.
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, offset < 0 ? '-' : '+',
                     magnitude / 3600, magnitude % 3600 / 60);
}

// A message of several lines as one: each line break and the indentation after it become one blank.
std::string Folded(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A newline that is the last character is kept, so the line's terminator survives; e.g. "a\n
    // b\n" becomes "a b\n".
    if (line[i] != '\n' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    out += ' ';
    while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
  }
  return out;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, millis);
}

// "dir/file.cc:42" from the caller's full source path.
std::string CallerText(const SourceLocation& caller) {
  std::string_view path = caller.file_name();
  auto last = path.rfind('/');
  // The last > 0 test leaves a path whose only slash comes first unchanged; otherwise everything
  // up to the second-to-last slash is dropped, e.g. "/src/agent/logger/logger.cc" gives
  // "logger/logger.cc", while "dir/file.cc" stays whole.
  if (last != std::string_view::npos && last > 0) {
    auto before = path.rfind('/', last - 1);
    path.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  return fmt::format("{}:{}", path, caller.line());
}

}  // namespace

Config NewConfig(std::string log_level, std::initializer_list<Option> opts) {
  Config config{
      .BaseDirectoryName = "logs",
      .DirectoryName = "info",
      .FileName = "corvane-config-agent.log",
      .LogFileMaxSize = 128,
      .LogFileMaxBackups = 7,
      .LogFileMaxAge = 1,
      .LogFileCompress = true,
      .LogPrintTag = true,
      .LogLevel = std::move(log_level),
      .LogFormat = "text",
      .JournalPrefix = StdoutIsJournal(),
  };
  // Options run in list order on the defaults, so a later option overwrites what an earlier one
  // set.
  for (const auto& opt : opts) opt(config);
  return config;
}

std::string LogFilePath(const Config& config, const std::string& executable_path) {
  namespace fs = std::filesystem;
  // Two parent_path steps turn "/opt/app/bin/agent" into "/opt/app", so the defaults yield
  // "/opt/app/logs/corvane-config-agent.log"; lexically_normal only rewrites the text.
  fs::path installation_dir = fs::path(executable_path).parent_path().parent_path();
  return (installation_dir / config.BaseDirectoryName / config.FileName).lexically_normal().string();
}

bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  struct stat st {};
  // The variable must equal standard output's "device:inode" in decimal, compared as exact text.
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // Inherited by a child whose standard output went elsewhere, the variable no longer fits.
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)) ==
         stream;
}

bool IsValidLogLevel(const std::string& level) {
  return level.empty() || level == "DEBUG" || level == "INFO" || level == "WARN" || level == "ERROR";
}

namespace {

// What a logger with no settings of its own does: plain text on standard output, every level.
Config StdoutOnly() {
  // LogLevel stays empty, and JournalPrefix keeps its default false because StdoutIsJournal is not
  // consulted here.
  Config config;
  config.LogPrintTag = true;
  config.LogFormat = "text";
  return config;
}

std::unique_ptr<RotatingFileWriter> FileWriter(const Config& config, const std::string& log_file_path) {
  RotatingFileWriterOptions options;
  options.file_name = log_file_path;
  options.max_size_mb = config.LogFileMaxSize;
  options.max_backups = config.LogFileMaxBackups;
  options.max_age_days = config.LogFileMaxAge;
  options.compress = config.LogFileCompress;
  options.local_time = false;  // rotated agent logs carry UTC time stamps
  return std::make_unique<RotatingFileWriter>(std::move(options));
}

}  // namespace

// With writer_ null, file_level_ never takes effect, so stdout_level_ kDebug alone decides what is
// printed.
Logger::Logger()
    : config_(StdoutOnly()), file_level_(Level::kInfo), stdout_level_(Level::kDebug), json_(false), writer_(nullptr) {}

// stdout_level_ is computed from file_level_, so file_level_ must stay declared before it; an
// empty LogLevel prints every level while the file still takes info and above.
Logger::Logger(const Config& config, const std::string& log_file_path)
    : config_(config),
      file_level_(LevelOf(config.LogLevel)),
      stdout_level_(config.LogLevel.empty() ? Level::kDebug : file_level_),
      json_(config.LogFormat == "json"),
      writer_(FileWriter(config, log_file_path)) {}

Logger::~Logger() = default;

bool Logger::Enabled(Level level) const {
  if (config_.LogPrintTag && level >= stdout_level_) return true;
  return writer_ != nullptr && level >= file_level_;
}

namespace {

std::string JsonLine(std::chrono::system_clock::time_point now, Level level, const SourceLocation& caller,
                     std::string_view message, const std::optional<std::string>& error_text) {
  std::string line = "{\"time\":";
  AppendJsonString(line, ZonedTimestamp(now), JsonStringStyle::kStandard);
  line += ",\"level\":";
  AppendJsonString(line, LevelName(level), JsonStringStyle::kStandard);
  line += ",\"caller\":";
  AppendJsonString(line, CallerText(caller), JsonStringStyle::kStandard);
  line += ",\"msg\":";
  AppendJsonString(line, message, JsonStringStyle::kStandard);
  if (error_text) {
    line += ",\"error\":";
    AppendJsonString(line, *error_text, JsonStringStyle::kStandard);
  }
  line += "}\n";
  return line;
}

}  // namespace

void Logger::Write(Level level, const SourceLocation& caller, std::string_view message,
                   const std::optional<std::string>& error_text) const {
  const auto now = std::chrono::system_clock::now();
  if (json_) {
    WriteLine(level, JsonLine(now, level, caller, message, error_text));
    return;
  }
  std::string line = LocalTimestamp(now);
  line += '\t';
  line += LevelName(level);
  line += '\t';
  line += CallerText(caller);
  line += '\t';
  line += message;
  if (error_text) {
    line += "\t{\"error\": ";
    AppendJsonString(line, *error_text, JsonStringStyle::kStructuredLog);
    line += '}';
  }
  line += '\n';
  WriteLine(level, line);
}

void Logger::WriteLine(Level level, const std::string& line) const {
  // The file gets the line first; a failed file write is reported on stderr and does not stop the
  // standard output copy.
  if (writer_ && level >= file_level_) {
    if (auto st = writer_->Write(line); !st.ok()) {
      std::fprintf(stderr, "agent log write error: %s\n", st.error().message().c_str());
    }
  }
  if (!config_.LogPrintTag || level < stdout_level_) return;
  std::string copy;
  const std::string* out = &line;
  // Only the standard output copy is rebuilt: the file keeps the original line, while the journal
  // gets the priority prefix, e.g. "<4>" for a warning, and one folded line.
  if (config_.JournalPrefix) {
    copy = JournalPriority(level) + Folded(line);
    out = &copy;
  }
  // The lock covers the write and the flush together, so lines from different threads do not
  // interleave on standard output.
  MutexLock lock(stdout_mu_);
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvane::agent::logger
