// CachePersistHandler: the on-disk copy of every fetched configuration file.
//
// Each release the client fetches is kept as one small JSON file in the cache
// directory, so that a start without a reachable server can still serve the
// last known release. Saves go through a temporary file renamed onto the
// target, so a reader never sees half a file; saves and deletes only log their
// failures, loads return them.
//
//   auto handler = NewCachePersistHandler(dir, 5, 1, std::chrono::seconds(1));
//   if (!handler.ok()) return Fail(handler.error());
//   const std::string name = CacheFileName(ns, group, file);
//   (*handler)->SaveMessageToFile(name, record);
//   configconnector::ConfigFileRecord cached;
//   if (auto st = (*handler)->LoadMessageFromFile(name, cached); st.ok()) Use(cached);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/executor.h"
#include "corvane/base/backoff.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/model/cache_file_io.h"

namespace corvane {
class HealthBoard;
}  // namespace corvane

namespace corvane::configuration {

// "config#" + E(namespace) + "#" + E(group) + "#" + E(fileName) + ".json", E
// being form-style query escaping: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex). The escaping keeps a
// "/" or "#" in a name from leaving the directory or merging two names.
std::string CacheFileName(std::string_view ns, std::string_view group, std::string_view file_name);

class CacheBackgroundWriter;

class CachePersistHandler {
 public:
  // How the synchronous calls wait between attempts, on their caller's thread.
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  CachePersistHandler(std::string persist_dir, int max_write_retry, int max_read_retry,
                      std::chrono::nanoseconds retry_interval, Sleeper sleeper);

  // Writes `record` to `file_name` in the cache directory with up to
  // maxWriteRetry extra attempts. Failures are only logged; a failed save
  // leaves the previous cache file as it was.
  void SaveMessageToFile(const std::string& file_name, const configconnector::ConfigFileRecord& record) const;

  // Fills `record` from the cache file: keys present in the file overwrite the
  // record's fields, others are left alone; `record` is untouched on failure.
  // A missing or unreadable file fails at once; undecodable content is retried
  // up to maxReadRetry times.
  SDKStatus LoadMessageFromFile(const std::string& file_name, configconnector::ConfigFileRecord& record) const;

  // The same load with its pauses as timers of `tasks`, so that no worker
  // waits in them: `done` gets the outcome and `record` (filled as above) on
  // a worker of `tasks`, or on the calling thread when the first attempt
  // settles it. Nothing runs once `tasks` is closed.
  using LoadDone = std::function<void(SDKStatus, configconnector::ConfigFileRecord)>;
  void LoadMessageFromFileThen(const std::string& file_name, configconnector::ConfigFileRecord record,
                               const std::shared_ptr<TaskGroup>& tasks, LoadDone done) const;

  // Removes the cache file with up to maxWriteRetry extra attempts; a file that
  // is already gone ends the attempts. Failures are only logged.
  void DeleteCacheFromFile(const std::string& file_name) const;

  // The same save and delete without the caller waiting for the disk: they are
  // queued (the latest per file wins) and done on the shared executor. A cache
  // that cannot be written is logged once when writes start failing and once
  // when they work again, and the queued ones are tried again with back-off.
  void SaveInBackground(const std::string& file_name, const configconnector::ConfigFileRecord& record) const;
  void DeleteInBackground(const std::string& file_name) const;
  // Schedule of the background retries (by default from `retry_interval`,
  // doubling up to a minute); tests shorten it.
  void SetBackgroundRetry(BackOffOptions retry);
  // Where background writes report the cache turning unwritable and writable
  // again (kCacheUnwritable); none by default.
  void SetHealthBoard(std::shared_ptr<HealthBoard> board);

 private:
  std::string PathOf(const std::string& file_name) const;
  void Pause() const;
  CacheRetryPause PauseAfterEveryFailure() const;

  std::string persist_dir_;
  int max_write_retry_;
  int max_read_retry_;
  std::chrono::nanoseconds retry_interval_;
  Sleeper sleeper_;
  std::shared_ptr<CacheBackgroundWriter> background_;
};

// Makes sure `persist_dir` is a directory (creating it, mode 0744, when
// missing) and gives the handler. A path that names a file or cannot be
// created fails with ErrCodeAPIInvalidConfig "fail to init cachePersistHandler"
// and the directory's ErrCodeDiskError as cause. `sleeper` defaults to a plain
// sleep; tests pass their own to count pauses.
SDKResult<std::unique_ptr<CachePersistHandler>> NewCachePersistHandler(std::string persist_dir, int max_write_retry,
                                                                       int max_read_retry,
                                                                       std::chrono::nanoseconds retry_interval,
                                                                       CachePersistHandler::Sleeper sleeper = {});

}  // namespace corvane::configuration
