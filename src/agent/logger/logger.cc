#include "agent/logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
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

struct ProcessLogger {
  Config config;
  Level file_level = Level::kInfo;
  std::unique_ptr<RotatingFileWriter> writer;  // absent: standard output only
};

Mutex g_logger_mu;
std::shared_ptr<const ProcessLogger> g_logger GUARDED_BY(g_logger_mu);
Mutex g_stdout_mu;  // one line at a time on standard output

std::shared_ptr<const ProcessLogger> Current() {
  MutexLock lock(g_logger_mu);
  return g_logger;
}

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
  if (last != std::string_view::npos && last > 0) {
    auto before = path.rfind('/', last - 1);
    path.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  return fmt::format("{}:{}", path, caller.line());
}

void Install(const Config& config, const std::string& log_file_path) {
  auto logger = std::make_shared<ProcessLogger>();
  logger->config = config;
  logger->file_level = config.LogLevel == "DEBUG" ? Level::kDebug : Level::kInfo;
  RotatingFileWriterOptions options;
  options.file_name = log_file_path;
  options.max_size_mb = config.LogFileMaxSize;
  options.max_backups = config.LogFileMaxBackups;
  options.max_age_days = config.LogFileMaxAge;
  options.compress = config.LogFileCompress;
  options.local_time = false;  // rotated agent logs carry UTC time stamps
  logger->writer = std::make_unique<RotatingFileWriter>(std::move(options));
  MutexLock lock(g_logger_mu);
  g_logger = std::move(logger);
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
  };
  for (const auto& opt : opts) opt(config);
  return config;
}

std::string LogFilePath(const Config& config, const std::string& executable_path) {
  namespace fs = std::filesystem;
  fs::path installation_dir = fs::path(executable_path).parent_path().parent_path();
  return (installation_dir / config.BaseDirectoryName / config.FileName).lexically_normal().string();
}

void InitLogger(const Config& config) {
  std::error_code ec;
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::printf("%s\n", ec.message().c_str());
    std::fflush(stdout);
    executable.clear();
  }
  Install(config, LogFilePath(config, executable));
}

void InitLoggerAt(const Config& config, const std::string& log_file_path) { Install(config, log_file_path); }

bool Enabled(Level level) {
  auto logger = Current();
  if (!logger || logger->config.LogPrintTag) return true;
  return level >= logger->file_level;
}

void Write(Level level, const SourceLocation& caller, std::string_view message,
           const std::optional<std::string>& error_text) {
  std::string line = LocalTimestamp(std::chrono::system_clock::now());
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

  auto logger = Current();
  if (logger && logger->writer && level >= logger->file_level) {
    if (auto st = logger->writer->Write(line); !st.ok()) {
      std::fprintf(stderr, "agent log write error: %s\n", st.error().message().c_str());
    }
  }
  if (!logger || logger->config.LogPrintTag) {
    MutexLock lock(g_stdout_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace corvane::agent::logger
