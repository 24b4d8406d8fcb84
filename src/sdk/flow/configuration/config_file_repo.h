// ConfigFileRepo: the client's copy of one configuration file's current release.
//
// A repository pulls its file through the filter chain and the connector,
// keeps the release, saves it to the local cache, falls back to that cache
// when the centre cannot be reached, and fires every change to its listeners
// (the file object) and to the event reporters. The file flow makes one per
// file object; the long-polling task tells subscribed ones about new versions.
//
//   auto repo = ConfigFileRepo::New(metadata, context);   // pulls once before it returns
//   repo->AddChangeListener([](auto& metadata, const std::string& content, const Persistent& p) {
//     ...;
//     return SDKStatus();
//   });
//   repo->OnLongPollingNotifiedAsync(7, calls, [](bool dealt_with) {});  // pulls when 7 is newer than what it holds
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/backoff.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config_file.h"
#include "corvane/persistent.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/configfilter/config_filter.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/flow/configuration/cache_persist_handler.h"
#include "sdk/flow/configuration/pull_calls.h"
#include "sdk/model/file_content.h"

namespace corvane::configuration {

inline constexpr std::uint64_t kInitVersion = 0;
inline constexpr int kPullConfigMaxRetryTimes = 3;
// Bounds of the retry delay, in units of ConfigFlowTimings::retry_delay_unit (a second in the product).
inline constexpr std::int64_t kDelayMinTime = 1;
inline constexpr std::int64_t kDelayMaxTime = 120;

// The one record, shared by the whole process, that stands for a file that does not exist.
const std::shared_ptr<const configconnector::ConfigFileRecord>& NotExistedFile();

// "{Namespace:ns FileGroup:g FileName:f Mode:1}": the record with field names, as log lines show it.
std::string FormatMetadata(const ConfigFileMetadata& metadata);
// `corvane::DefaultConfigFileMetadata{Namespace:"ns", FileGroup:"g", FileName:"f", Mode:1}`: with type and quotes.
std::string FormatMetadataSource(const ConfigFileMetadata& metadata);
// A release's content: what the filter chain made of it, or, when that is
// empty (a plain file passes the chain untouched), what the centre sent.
const std::string& ReleasedContent(const configconnector::ConfigFileRecord& release);
// "namespace+group+file name": the key of a file in the flow's maps.
std::string ConfigFileCacheKey(const ConfigFileMetadata& metadata);

// Told of every change: the file, its new content (none once it is gone) and
// the persistence settings of the new release.
using ConfigFileRepoChangeListener = std::function<SDKStatus(const std::shared_ptr<const ConfigFileMetadata>& metadata,
                                                             const FileContent& content, const Persistent& persistent)>;

// What every repository of one flow works with. Shared, and owned by the
// repositories as much as by the flow: an unsubscribed file object belongs to
// its caller and may outlive the flow that made it.
struct ConfigFileRepoContext {
  std::shared_ptr<configconnector::ConfigConnector> connector;
  configfilter::Chain chain;
  std::map<std::string, std::string> client_labels;  // global.client.labels, sent as tags with every pull
  bool fallback_to_local_cache = true;
  std::shared_ptr<const CachePersistHandler> persist_handler;
  events::EventReporterChain event_reporter_chain;
  std::chrono::milliseconds retry_delay_unit{1000};
  BackOff::UnitRandom retry_random;  // empty: the process's random source
  // Ends retry pauses (and with them the pull) once the flow is destroyed, so
  // that the long-polling task never keeps Destroy waiting for minutes.
  std::shared_ptr<const RunContext> run;
  // Where asynchronous pulls send their attempts; none: each attempt blocks the task that runs it.
  std::shared_ptr<PullCalls> pull_calls;
};

class ConfigFileRepo : public std::enable_shared_from_this<ConfigFileRepo> {
 public:
  // Sets a placeholder release (version 0, no content) and pulls; a pull never
  // fails, so neither does this in practice.
  static SDKResult<std::shared_ptr<ConfigFileRepo>> New(std::shared_ptr<const DefaultConfigFileMetadata> metadata,
                                                        std::shared_ptr<const ConfigFileRepoContext> context);
  // The same with the placeholder only: the caller starts the first pull (PullAsync).
  static std::shared_ptr<ConfigFileRepo> NewUnpulled(std::shared_ptr<const DefaultConfigFileMetadata> metadata,
                                                     std::shared_ptr<const ConfigFileRepoContext> context);

  ConfigFileRepo(const ConfigFileRepo&) = delete;
  ConfigFileRepo& operator=(const ConfigFileRepo&) = delete;

  const std::shared_ptr<const DefaultConfigFileMetadata>& GetMetadata() const { return metadata_; }
  // The current release's content, or none when there is no release.
  FileContent GetContent() const;
  // The current release's settings, or three empty texts.
  Persistent GetPersistent() const;
  // The same without a copy: it keeps the release it belongs to alive.
  std::shared_ptr<const Persistent> GetPersistentShared() const;
  // The current release's version, or 0.
  std::uint64_t GetVersion() const;
  // The current release's tags; empty when there is none.
  std::map<std::string, std::string> GetLabels() const;
  std::uint64_t GetNotifiedVersion() const { return notified_version_.load(); }
  // Whether a release (from the centre or the local cache) is held, as opposed
  // to the placeholder or nothing after "not found".
  bool HoldsRelease() const { return holds_release_.load(); }
  // Why the last pull failed; empty after a pull that got an answer.
  std::string LastFailure() const;
  // The same with its codes and innermost cause.
  FetchFailure LastFetchFailure() const;

  // Listeners are registered while the repository is created and only read afterwards.
  void AddChangeListener(ConfigFileRepoChangeListener listener);

  // Pulls when `version` is newer than the current release. `done` gets true
  // when the version is dealt with (already held, or the centre answered with
  // a release or "not found"), false when the pull failed and the release is
  // still to come. The pull runs on `calls`, its pauses are timers, and `done`
  // runs there; nothing runs once `calls` is closed or the flow destroyed.
  void OnLongPollingNotifiedAsync(std::uint64_t version, const std::shared_ptr<TaskGroup>& calls,
                                  std::function<void(bool)> done);

  enum class PullOutcome { kApplied, kNotFound, kFailed };
  enum class PullMode {
    kOnce,           // three attempts, then the local cache when allowed
    kUntilAnswered,  // attempts until the centre answers (a release or "not found"); no fall-back
  };
  // A pull whose attempts run on `calls` and whose pauses are timers; `done`
  // gets the outcome on `calls`.
  void PullAsync(const std::shared_ptr<TaskGroup>& calls, PullMode mode, std::function<void(PullOutcome)> done);

 private:
  ConfigFileRepo(std::shared_ptr<const DefaultConfigFileMetadata> metadata,
                 std::shared_ptr<const ConfigFileRepoContext> context);

  enum class AttemptResult { kPulled, kNotFound, kRetry, kGiveUp };
  struct AsyncPull;

  std::shared_ptr<const configconnector::ConfigFileRecord> Current() const;
  // Never an error: a failed pull falls back to the cache (if allowed) and says kFailed.
  // Its pauses hold the calling thread: only a caller's own first request uses it.
  PullOutcome Pull();
  // The request of a pull, logged as it starts.
  configconnector::ConfigFileRecord StartPull() const;
  // One attempt; kPulled sets `pulled`, kNotFound has already fired the deletion.
  AttemptResult Attempt(configconnector::ConfigFileRecord& request, int attempt,
                        std::shared_ptr<configconnector::ConfigFileRecord>& pulled);
  // What an attempt's answer (or error) means for the pull.
  AttemptResult Classify(int attempt, std::chrono::steady_clock::time_point start,
                         const SDKResult<configconnector::ConfigFileResponse>& answer,
                         std::shared_ptr<configconnector::ConfigFileRecord>& pulled);
  // One attempt of an asynchronous pull; `then` runs on the pull's tasks once it is answered.
  using AttemptDone = std::function<void(AttemptResult, std::shared_ptr<configconnector::ConfigFileRecord>)>;
  void AttemptThen(const std::shared_ptr<AsyncPull>& pull, AttemptDone then);
  void AfterAttempt(const std::shared_ptr<AsyncPull>& pull, AttemptResult result,
                    std::shared_ptr<configconnector::ConfigFileRecord> pulled);
  // Ends a pull after its last attempt: applies the release, or falls back to the cache.
  PullOutcome Settle(configconnector::ConfigFileRecord& request, AttemptResult result,
                     std::shared_ptr<configconnector::ConfigFileRecord> pulled, bool fallback);
  void NextAttempt(const std::shared_ptr<AsyncPull>& pull);
  // Settle for an asynchronous pull: the fall-back's cache load pauses on
  // timers as well, and the pull's `done` follows it.
  void SettleAsync(const std::shared_ptr<AsyncPull>& pull, AttemptResult result,
                   std::shared_ptr<configconnector::ConfigFileRecord> pulled);
  std::chrono::milliseconds NextPause();
  // Whether an answer is the requested file's (an "OK" answer may carry none).
  bool IsRequestedFile(const configconnector::ConfigFileRecord& file) const;
  void SetLastFailure(FetchFailure failure);
  void FallbackToLocalCache(configconnector::ConfigFileRecord& request);
  // Serves the release read from the cache (or its deletion mark) as the fall-back.
  void ApplyCachedRelease(configconnector::ConfigFileRecord& request, const configconnector::ConfigFileRecord& cached);
  void FireChange(std::shared_ptr<const configconnector::ConfigFileRecord> file);
  void ReportEvent(const configconnector::ConfigFileRecord& file) const;
  std::string CacheFile() const;

  const std::shared_ptr<const DefaultConfigFileMetadata> metadata_;
  const std::shared_ptr<const ConfigFileRepoContext> context_;
  std::atomic<std::uint64_t> notified_version_{kInitVersion};
  std::atomic<bool> holds_release_{false};
  // One lock for the few fields below: each is touched briefly and none is
  // held while another is taken or a listener runs, and a repository per
  // file makes every byte of it count thousands of times.
  mutable Mutex mu_;
  FetchFailure last_failure_ GUARDED_BY(mu_);

  std::shared_ptr<const configconnector::ConfigFileRecord> current_ GUARDED_BY(mu_);  // none after "not found"

  // Never reset: a file that keeps failing waits longer and longer, up to kDelayMaxTime units.
  BackOff retry_backoff_ GUARDED_BY(mu_);

  std::vector<ConfigFileRepoChangeListener> listeners_ GUARDED_BY(mu_);
};

}  // namespace corvane::configuration
