/*
 * Builds the built-in line logger. NewZapLogger opens the error outputs, then the extra outputs,
 * then a rotating file writer when a rotation path is set, and hands all of them to a ZapLogger.
 * Each Log call formats one tab-separated line and writes it to the rotating writer, then to each
 * extra output in order. A failed write is reported to the error outputs. Each Sink has its own
 * mutex for its writes, and the level is an atomic, so SetLogLevel can run while other threads
 * log.
 */
#include "sdk/log/line_logger.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/rotating_file_writer.h"
#include "common/sys_error.h"

namespace corvane::log {
namespace {

// The permissions requested for newly created output files; open applies the process umask to
// them.
constexpr mode_t kOutputFileMode = 0666;

// One extra destination of lines: standard output, standard error or an appended file.
class Sink {
 public:
  static Result<std::unique_ptr<Sink>> Open(const std::string& path) {
    // Standard output and standard error are not owned, so the destructor leaves them open.
    if (path == "stdout") return std::unique_ptr<Sink>(new Sink(path, STDOUT_FILENO, false));
    if (path == "stderr") return std::unique_ptr<Sink>(new Sink(path, STDERR_FILENO, false));
    // With O_APPEND every write lands at the current end of the file, even when another process
    // appends to it too. O_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kOutputFileMode);
    if (fd < 0) return Fail(SysError("open", path, errno));
    return std::unique_ptr<Sink>(new Sink(path, fd, true));
  }

  ~Sink() {
    if (owned_) ::close(fd_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // One line per call, never interleaved with another line on this sink.
  Status Write(std::string_view data) {
    MutexLock lock(mu_);
    // write may take only part of the data or be interrupted. The loop resends the rest and
    // retries on EINTR, all under the lock, so even a line written in pieces stays whole.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 private:
  Sink(std::string path, int fd, bool owned) : path_(std::move(path)), fd_(fd), owned_(owned) {}

  std::string path_;
  int fd_;
  bool owned_;
  Mutex mu_;
};

using Sinks = std::vector<std::unique_ptr<Sink>>;

// Opening is all or nothing: the first path that fails aborts with ErrCodeAPIInvalidConfig, and
// the system error is kept as its cause.
SDKResult<Sinks> OpenSinks(const std::vector<std::string>& paths) {
  Sinks sinks;
  for (const auto& path : paths) {
    auto sink = Sink::Open(path);
    // Sinks opened so far close as `sinks` goes out of scope.
    if (!sink.ok()) return Fail(NewSDKError(ErrCodeAPIInvalidConfig, sink.error(), "fail to open log output {}", path));
    sinks.push_back(std::move(sink).value());
  }
  return sinks;
}

// Trace has no level of its own in the line format; it reads as debug.
std::string_view LevelText(int level) {
  // FatalLog has no case of its own and falls to the default. Log drops levels outside
  // TraceLog..FatalLog before this is called.
  switch (level) {
    case TraceLog:
    case DebugLog:
      return "debug";
    case InfoLog:
      return "info";
    case WarnLog:
      return "warn";
    case ErrorLog:
      return "error";
    default:
      return "fatal";
  }
}

// "dir/file.cc:42": enough to find the line without the build machine's paths.
void AppendCaller(std::string& out, const SourceLocation& caller) {
  std::string_view path = caller.file_name();
  auto last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto before = path.rfind('/', last - 1);
    path.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  out += path;
  out += ':';
  out += std::to_string(caller.line());
}

// The directory of a file path, cleaned: "./corvane/log/base/corvane.log" gives "corvane/log/base".
std::string DirOf(const std::string& path) {
  // A path without a slash, including the empty path used when there is no rotation file, gives
  // ".". "/x.log" gives "/", because the loop keeps one character.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

class ZapLogger final : public DirLogger {
 public:
  ZapLogger(int level, std::string name, std::unique_ptr<RotatingFileWriter> writer, Sinks outputs, Sinks error_outputs,
            std::string log_dir)
      : output_level_(level),
        name_(std::move(name)),
        writer_(std::move(writer)),
        outputs_(std::move(outputs)),
        error_outputs_(std::move(error_outputs)),
        log_dir_(std::move(log_dir)) {}

  // Relaxed ordering is enough: the level is a lone value that guards no other data.
  bool IsLevelEnabled(int level) const override { return level >= output_level_.load(std::memory_order_relaxed); }

  SDKStatus SetLogLevel(int level) override {
    // On an out-of-range level the current level stays unchanged.
    if (level < minLogLevel || level > maxLogLevel) {
      return Fail(NewSDKError(ErrCodeAPIInvalidConfig, ErrorCause::Text(LogLevelRangeError(level)),
                              "fail to verify log level"));
    }
    output_level_.store(level, std::memory_order_relaxed);
    return {};
  }

  void Log(int level, const SourceLocation& caller, std::string_view message) override {
    // Levels outside the known range are dropped silently instead of being printed as fatal.
    if (level < TraceLog || level > FatalLog || !IsLevelEnabled(level)) return;
    // The timestamp is taken before any write, so lines from two threads can land in an order that
    // differs from their timestamps.
    std::string line = FormatZapTimestamp(std::chrono::system_clock::now());
    line += '\t';
    line += LevelText(level);
    if (!name_.empty()) {
      line += '\t';
      line += name_;
    }
    line += '\t';
    AppendCaller(line, caller);
    line += '\t';
    line += message;
    line += '\n';

    // writer_ is null when no rotation path is set; the extra outputs then get every line alone.
    if (writer_) {
      if (auto st = writer_->Write(line); !st.ok()) ReportWriteError(st.error().message());
    }
    for (const auto& sink : outputs_) {
      if (auto st = sink->Write(line); !st.ok()) ReportWriteError(st.error().message());
    }
    if (level == FatalLog) {
      // _Exit does not flush stdio buffers, so they are all flushed here first.
      std::fflush(nullptr);
      // Other threads may still be running; skip static destructors they could be using.
      std::_Exit(1);
    }
  }

  std::string GetLogDir() const override { return log_dir_; }

 private:
  // A logger has nobody to return an error to, so its own failures go to the error outputs.
  void ReportWriteError(const std::string& error) {
    const std::string text =
        fmt::format("{} write error: {}\n", FormatZapTimestamp(std::chrono::system_clock::now()), error);
    // Failures to write to the error outputs are ignored; there is nowhere left to report them.
    for (const auto& sink : error_outputs_) (void)sink->Write(text);
  }

  std::atomic<std::int32_t> output_level_;
  std::string name_;
  std::unique_ptr<RotatingFileWriter> writer_;  // absent without RotateOutputPath
  Sinks outputs_;
  Sinks error_outputs_;
  std::string log_dir_;
};

}  // namespace

std::string LogLevelRangeError(int level) {
  return fmt::format("logLevel must be in [{}, {}], now is {}", minLogLevel, maxLogLevel, level);
}

std::string FormatZapTimestamp(std::chrono::system_clock::time_point t) {
  // Flooring, plus the adjustment below, keeps micros in [0, 999999] before the epoch too: -1 500
  // 000 µs gives secs -1 and micros -500000, which become secs -2 and micros 500000.
  const auto micros_total = std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
  auto secs = micros_total / 1000000;
  auto micros = micros_total % 1000000;
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  const auto seconds = static_cast<std::time_t>(secs);
  std::tm local{};
  // localtime_r fills a caller-owned tm and leaves no shared static state behind.
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}Z", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros);
}

SDKResult<std::shared_ptr<Logger>> NewZapLogger(const std::string& name, const Options& options, int default_level) {
  auto error_outputs = OpenSinks(options.ErrorOutputPaths);
  if (!error_outputs.ok()) return Fail(error_outputs.error());
  auto outputs = OpenSinks(options.OutputPaths);
  if (!outputs.ok()) return Fail(outputs.error());

  std::unique_ptr<RotatingFileWriter> writer;
  if (!options.RotateOutputPath.empty()) {
    writer = std::make_unique<RotatingFileWriter>(RotatingFileWriterOptions{
        .file_name = options.RotateOutputPath,
        .max_size_mb = options.RotationMaxSize,
        .max_backups = options.RotationMaxBackups,
        .max_age_days = options.RotationMaxAge,
        .compress = false,
        .local_time = true,
        .max_size_bytes_for_testing = 0,
        .now = {},
    });
  }

  // A level at or above NoneLog is clamped to NoneLog (NoneLog+3 becomes NoneLog), and any
  // negative level becomes default_level.
  int level = options.LogLevel;
  if (level >= NoneLog) {
    level = NoneLog;
  } else if (level < 0) {
    level = default_level;
  }
  // The log directory comes from the rotation path; it is "." when there is none.
  return std::shared_ptr<Logger>(std::make_shared<ZapLogger>(level, name, std::move(writer), std::move(outputs).value(),
                                                             std::move(error_outputs).value(),
                                                             DirOf(options.RotateOutputPath)));
}

}  // namespace corvane::log
