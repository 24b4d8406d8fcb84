/*
 * Keeps one shared logger per fixed slot, each built by a creator that is looked up by plugin name
 * in a process-wide table. Configuring a slot checks the options, finds the creator, builds the
 * logger and swaps it into the slot container under a mutex. Registering the creator named
 * ZapLogPluginName also configures every slot with its default file and level, in
 * kDefaultConfigOrder, and exits the process if any of them fails. Readers use the Get* functions,
 * which may return null, or the short accessors, which put a do-nothing logger in place of an
 * empty slot.
 */
#include "corvane/log.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "corvane/base/aggregate_error.h"
#include "sdk/log/line_logger.h"
#include "sdk/model/file_paths.h"

namespace corvane::log {
namespace {

// Slot() reads kSlots by index while GetAllLoggers reads each row's own `slot`, so the row at
// index i has to carry slot i.
struct SlotInfo {
  int slot;
  std::string_view name;          // the logger's name, and the word in failure texts
  // The defaults shown begin with "./", not "$HOME", so ReplaceHomeVar leaves them as they are and
  // they resolve against the working directory.
  std::string_view default_file;  // before "$HOME" resolution
  // Used twice: it is the creator's fallback level and the LogLevel of the default options.
  int default_level;
};

// One row per slot, in slot order; everything slot-specific comes from here.
constexpr std::array<SlotInfo, MaxLogger> kSlots = {{
    {BaseLogger, "base", "./corvane/log/base/corvane.log", DefaultBaseLogLevel},
    {StatLogger, "stat", "./corvane/log/stat/corvane-stat.log", DefaultStatLogLevel},
    {StatReportLogger, "statReport", "./corvane/log/statReport/corvane-statReport.log", DefaultStatReportLogLevel},
    {DetectLogger, "detect", "./corvane/log/detect/corvane-detect.log", DefaultDetectLogLevel},
    {NetworkLogger, "network", "./corvane/log/network/corvane-network.log", DefaultNetworkLogLevel},
    {CacheLogger, "cache", "./corvane/log/cache/corvane-cache.log", DefaultCacheLogLevel},
}};

// The order in which registering the built-in creator configures the slots.
constexpr std::array<int, MaxLogger> kDefaultConfigOrder = {BaseLogger,       StatLogger,    DetectLogger,
                                                            StatReportLogger, NetworkLogger, CacheLogger};

// A reader sees either the old or the new logger whole; the mutex (rather than
// std::atomic<std::shared_ptr>) keeps ThreadSanitizer able to follow it.
class Container {
 public:
  // The pointer is copied under the lock, so the caller owns a reference even if Set replaces the
  // slot right after; `slot` is not range-checked and must lie in [0, MaxLogger).
  std::shared_ptr<Logger> Get(int slot) const {
    MutexLock lock(mu_);
    return slots_[static_cast<std::size_t>(slot)];
  }
  // Readers that already got the old logger from Get keep it alive beyond this call; it is only
  // destroyed once the last copy goes.
  void Set(int slot, std::shared_ptr<Logger> logger) {
    std::shared_ptr<Logger> old;
    {
      MutexLock lock(mu_);
      old = std::exchange(slots_[static_cast<std::size_t>(slot)], std::move(logger));
    }
    // `old` dies here, outside the lock: closing its files may take a while.
  }

 private:
  mutable Mutex mu_;
  // All slots start null, meaning never configured; OrDiscard maps that to the discard logger.
  std::array<std::shared_ptr<Logger>, MaxLogger> slots_ GUARDED_BY(mu_);
};

// A function-local static is built on first use, so a configuration made during another file's
// static initialisation still finds a constructed container.
Container& TheContainer() {
  static Container container;
  return container;
}

class CreatorTable {
 public:
  // A second registration under the same name replaces the earlier creator; loggers it already
  // built stay in their slots.
  void Put(const std::string& name, LoggerCreator creator) {
    MutexLock lock(mu_);
    creators_[name] = std::move(creator);
  }
  // Returns a copy, so the creator later runs without the table lock held; an unknown name gives
  // an empty LoggerCreator, which configLogger's `!creator` test catches.
  LoggerCreator Find(const std::string& name) const {
    MutexLock lock(mu_);
    auto it = creators_.find(name);
    return it == creators_.end() ? LoggerCreator() : it->second;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, LoggerCreator> creators_ GUARDED_BY(mu_);
};

CreatorTable& Creators() {
  static CreatorTable table;
  return table;
}

// Fails at the first of three steps: invalid options (ErrCodeAPIInvalidConfig wrapping the verify
// error), an unregistered plugin (ErrCodePluginError), or a failing creator
// (ErrCodeAPIInvalidConfig). Verifying first means a creator never sees options that do not pass
// Verify.
SDKResult<std::shared_ptr<Logger>> configLogger(const std::string& plugin_name, const std::string& logger_name,
                                                const Options& options, int default_level) {
  if (auto verified = options.Verify(); !verified.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, verified.error(), "configLogger: fail to verify options {}",
                            FormatOptions(options)));
  }
  LoggerCreator creator = Creators().Find(plugin_name);
  if (!creator) {
    return Fail(NewSDKError(ErrCodePluginError, nullptr, "configLogger: plugin name {} not registered", plugin_name));
  }
  auto created = creator(logger_name, options, default_level);
  if (!created.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, created.error(),
                            "configLogger: fail to create logger for plugin {}, options {}", plugin_name,
                            FormatOptions(options)));
  }
  return std::move(created).value();
}

const SlotInfo& Slot(int slot) { return kSlots[static_cast<std::size_t>(slot)]; }

// A failure leaves the slot's previous logger in place; only a logger that was created
// successfully replaces it.
SDKStatus ConfigSlot(int slot, const std::string& plugin_name, const Options& options) {
  const SlotInfo& info = Slot(slot);
  auto logger = configLogger(plugin_name, std::string(info.name), options, info.default_level);
  if (!logger.ok()) return Fail(logger.error());
  TheContainer().Set(slot, std::move(logger).value());
  return {};
}

// Only RotateOutputPath and LogLevel are set; every other field keeps its Options default, and
// Verify rejects a zero RotationMaxSize, RotationMaxAge or RotationMaxBackups.
SDKStatus ConfigDefaultSlot(int slot, const std::string& plugin_name) {
  const SlotInfo& info = Slot(slot);
  return ConfigSlot(slot, plugin_name,
                    CreateDefaultLoggerOptions(ReplaceHomeVar(std::string(info.default_file)), info.default_level));
}

// E.g. {"a", "b"} gives "[a b]" and an empty list gives "[]".
template <typename T>
std::string JoinList(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// Collects every problem instead of stopping at the first, so an empty path together with a zero
// RotationMaxAge reports both in one aggregated error.
Status Options::Verify() const {
  std::vector<std::string> errors;
  if (RotateOutputPath.empty()) errors.emplace_back("RotateOutputPath is required");
  if (RotationMaxBackups == 0) errors.emplace_back("RotationMaxBackups is required");
  if (RotationMaxAge == 0) errors.emplace_back("RotationMaxAge is required");
  if (RotationMaxSize == 0) errors.emplace_back("RotationMaxSize is required");
  // The range is inclusive at both ends: minLogLevel and maxLogLevel themselves pass.
  if (LogLevel < minLogLevel || LogLevel > maxLogLevel) {
    errors.push_back(LogLevelRangeError(LogLevel));
  }
  if (errors.empty()) return Ok();
  return Fail(FormatAggregatedError(errors));
}

Options CreateDefaultLoggerOptions(std::string rotate_output_path, int log_level) {
  Options options;
  options.RotateOutputPath = std::move(rotate_output_path);
  options.LogLevel = log_level;
  return options;
}

// The doubled braces are literal braces in fmt, so the text reads "{OutputPaths:[...] ...
// LogLevel:N}".
std::string FormatOptions(const Options& options) {
  return fmt::format(
      "{{OutputPaths:{} ErrorOutputPaths:{} RotateOutputPath:{} RotationMaxSize:{} RotationMaxAge:{} "
      "RotationMaxBackups:{} LogLevel:{}}}",
      JoinList(options.OutputPaths), JoinList(options.ErrorOutputPaths), options.RotateOutputPath,
      options.RotationMaxSize, options.RotationMaxAge, options.RotationMaxBackups, options.LogLevel);
}

// Any name is stored, but only ZapLogPluginName goes on to configure the slots; a failure there
// writes one line to stderr and ends the process with status 1.
void RegisterLoggerCreator(const std::string& name, LoggerCreator creator) {
  Creators().Put(name, std::move(creator));
  if (name != ZapLogPluginName) return;
  std::vector<std::string> errors;
  // Every slot is attempted even after one fails, so the message lists each failing slot, not just
  // the first.
  for (int slot : kDefaultConfigOrder) {
    if (auto st = ConfigDefaultSlot(slot, name); !st.ok()) {
      errors.push_back(
          fmt::format("fail to create default {} logger {} {}", Slot(slot).name, name, st.error()->Error()));
    }
  }
  if (errors.empty()) return;
  const std::string line = fmt::format("RegisterLoggerCreator failed, errs is {}\n", FormatAggregatedError(errors));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// call_once makes concurrent or repeated calls register and configure at most once; calling
// RegisterLoggerCreator directly with the same name would configure the slots again.
void RegisterDefaultLoggers() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterLoggerCreator(std::string(ZapLogPluginName), NewZapLogger); });
}

namespace {

// Stands in for a slot nobody configured.
class DiscardLogger final : public Logger {
 public:
  // Reports a level as enabled only at or above NoneLog; Log discards its input either way.
  bool IsLevelEnabled(int level) const override { return level >= NoneLog; }
  SDKStatus SetLogLevel(int) override { return {}; }
  void Log(int, const SourceLocation&, std::string_view) override {}
};

// One discard instance, created on first need, is shared by every empty slot.
std::shared_ptr<Logger> OrDiscard(std::shared_ptr<Logger> logger) {
  static const auto discard = std::make_shared<DiscardLogger>();
  return logger ? std::move(logger) : discard;
}

}  // namespace

// These accessors never return null; the Get* functions below return null for a slot that was
// never configured.
std::shared_ptr<Logger> Base() { return OrDiscard(GetBaseLogger()); }
std::shared_ptr<Logger> Stat() { return OrDiscard(GetStatLogger()); }
std::shared_ptr<Logger> StatReport() { return OrDiscard(GetStatReportLogger()); }
std::shared_ptr<Logger> Detect() { return OrDiscard(GetDetectLogger()); }
std::shared_ptr<Logger> Network() { return OrDiscard(GetNetworkLogger()); }
std::shared_ptr<Logger> Cache() { return OrDiscard(GetCacheLogger()); }

std::shared_ptr<Logger> GetBaseLogger() { return TheContainer().Get(BaseLogger); }
std::shared_ptr<Logger> GetStatLogger() { return TheContainer().Get(StatLogger); }
std::shared_ptr<Logger> GetStatReportLogger() { return TheContainer().Get(StatReportLogger); }
std::shared_ptr<Logger> GetDetectLogger() { return TheContainer().Get(DetectLogger); }
std::shared_ptr<Logger> GetNetworkLogger() { return TheContainer().Get(NetworkLogger); }
std::shared_ptr<Logger> GetCacheLogger() { return TheContainer().Get(CacheLogger); }

// In kSlots order, with null entries for slots that are not configured. Each slot is read under
// its own lock, so a concurrent Set can leave the list mixing old and new loggers.
std::vector<std::shared_ptr<Logger>> GetAllLoggers() {
  std::vector<std::shared_ptr<Logger>> loggers;
  for (const auto& info : kSlots) loggers.push_back(TheContainer().Get(info.slot));
  return loggers;
}

// `p` is the plugin name whose registered creator builds the logger; `o` is checked by
// Options::Verify first.
SDKStatus ConfigBaseLogger(const std::string& p, const Options& o) { return ConfigSlot(BaseLogger, p, o); }
SDKStatus ConfigStatLogger(const std::string& p, const Options& o) { return ConfigSlot(StatLogger, p, o); }
SDKStatus ConfigStatReportLogger(const std::string& p, const Options& o) { return ConfigSlot(StatReportLogger, p, o); }
SDKStatus ConfigDetectLogger(const std::string& p, const Options& o) { return ConfigSlot(DetectLogger, p, o); }
SDKStatus ConfigNetworkLogger(const std::string& p, const Options& o) { return ConfigSlot(NetworkLogger, p, o); }
SDKStatus ConfigCacheLogger(const std::string& p, const Options& o) { return ConfigSlot(CacheLogger, p, o); }

SDKStatus ConfigDefaultBaseLogger(const std::string& p) { return ConfigDefaultSlot(BaseLogger, p); }
SDKStatus ConfigDefaultStatLogger(const std::string& p) { return ConfigDefaultSlot(StatLogger, p); }
SDKStatus ConfigDefaultStatReportLogger(const std::string& p) { return ConfigDefaultSlot(StatReportLogger, p); }
SDKStatus ConfigDefaultDetectLogger(const std::string& p) { return ConfigDefaultSlot(DetectLogger, p); }
SDKStatus ConfigDefaultNetworkLogger(const std::string& p) { return ConfigDefaultSlot(NetworkLogger, p); }
SDKStatus ConfigDefaultCacheLogger(const std::string& p) { return ConfigDefaultSlot(CacheLogger, p); }

}  // namespace corvane::log
