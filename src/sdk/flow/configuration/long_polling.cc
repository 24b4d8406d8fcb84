#include "sdk/flow/configuration/long_polling.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/change_probe.h"
#include "corvane/base/mutex.h"
#include "corvane/log.h"
#include "sdk/flow/configuration/config_file_flow.h"

namespace corvane::configuration {

using configconnector::ConfigFileRecord;

void ConfigFileFlow::AddConfigFileToLongPollingPoolLocked(const std::string& key,
                                                          const std::shared_ptr<ConfigFileRepo>& repo) {
  const std::uint64_t version = repo->GetVersion();
  log::Base()->Infof("[Config] add long polling config file. metadata {}, version: {}",
                     FormatMetadataSource(*repo->GetMetadata()), version);
  watched_[key] = Watched{repo, version};
  StartLongPollingTask();
}

std::function<void()> ConfigFileFlow::UnwatchHook(const std::string& key, const ConfigFileRepo* repo) const {
  return [lifeline = lifeline_, key, repo] {
    MutexLock lock(lifeline->mu);
    if (lifeline->flow != nullptr) lifeline->flow->RemoveConfigFileFromLongPollingPool(key, repo);
  };
}

void ConfigFileFlow::RemoveConfigFileFromLongPollingPool(const std::string& key, const ConfigFileRepo* repo) {
  WriterMutexLock lock(fclock_);
  auto it = watched_.find(key);
  if (it == watched_.end() || it->second.repo.get() != repo) return;
  // The next round's watch list leaves the file out; a held round that still names it is answered as usual.
  log::Base()->Infof("[Config] remove long polling config file. metadata {}",
                     FormatMetadataSource(*repo->GetMetadata()));
  watched_.erase(it);
  config_file_cache_.erase(key);
}

void ConfigFileFlow::StartLongPollingTask() {
  MutexLock lock(task_mu_);
  if (long_polling_task_started_ || run_->IsDestroyed()) return;
  long_polling_task_started_ = true;
  (void)tasks_.After(timings_.long_poll_start_delay, [this] { DoLongPolling(); });
}

std::shared_ptr<const configconnector::WatchedFiles> ConfigFileFlow::WatchList() const {
  auto files = std::make_shared<configconnector::WatchedFiles>();
  ReaderMutexLock lock(fclock_);
  files->reserve(watched_.size());
  for (const auto& [key, watched] : watched_) files->push_back({watched.repo->GetMetadata(), watched.notified});
  return files;
}

std::vector<std::shared_ptr<ConfigFileRecord>> ConfigFileFlow::WatchRecords(
    const configconnector::WatchedFiles& files) {
  std::vector<std::shared_ptr<ConfigFileRecord>> records;
  records.reserve(files.size());
  for (const auto& file : files) {
    // Names and version only: the request mode is not part of a watch entry.
    auto entry = std::make_shared<ConfigFileRecord>();
    entry->Namespace = file.File->Namespace;
    entry->FileGroup = file.File->FileGroup;
    entry->FileName = file.File->FileName;
    entry->Version = file.Version;
    records.push_back(std::move(entry));
  }
  return records;
}

void ConfigFileFlow::DoLongPolling() {
  if (run_->IsDestroyed()) return;
  ChangeProbe::MarkEvery("rewatch_begun");
  const std::shared_ptr<const configconnector::WatchedFiles> watch_files = WatchList();
  log::Base()->Infof("[Config] do long polling. config file size = {}, delay time = {}", watch_files->size(), 0);

  {
    MutexLock lock(task_mu_);
    ++watches_in_flight_;
  }
  // The centre holds the call; no thread waits for it. Its answer is handled on the flow's task again.
  auto answered = [this](SDKResult<configconnector::ConfigFileResponse> answer) {
    if (ChangeProbe::On() && answer.ok()) {
      ChangeProbe::Mark("watch_answered", answer->File->FileName, answer->File->Version);
    }
    (void)pulls_->Post([this, answer = std::move(answer)] { AfterLongPolling(answer); });
    MutexLock lock(task_mu_);
    --watches_in_flight_;
    watch_done_.notify_all();
  };
  configconnector::ConfigConnector& connector = *repo_context_->connector;
  const bool sent = connector.WatchFilesAsync(watch_files, answered) ||
                    connector.WatchConfigFilesAsync(WatchRecords(*watch_files), answered);
  if (sent) {
    ChangeProbe::MarkEvery("rewatch_sent");
    return;
  }
  {
    MutexLock lock(task_mu_);
    --watches_in_flight_;
    watch_done_.notify_all();
  }
  // A connector without an asynchronous watch holds this task for the call.
  auto answer = connector.WatchConfigFiles(WatchRecords(*watch_files));
  (void)pulls_->Post([this, answer = std::move(answer)] { AfterLongPolling(answer); });
}

void ConfigFileFlow::AfterLongPolling(const SDKResult<configconnector::ConfigFileResponse>& answer) {
  // The call may have been held (or cancelled) across Destroy: nothing of the flow runs after it.
  if (run_->IsDestroyed()) return;
  HandleLongPollingAnswer(answer, [this](bool ok) {
    if (run_->IsDestroyed()) return;
    if (!ok) {
      (void)tasks_.After(timings_.long_poll_failure_pause, [this] { DoLongPolling(); });
    } else {
      (void)tasks_.Post([this] { DoLongPolling(); });
    }
  });
}

void ConfigFileFlow::HandleLongPollingAnswer(const SDKResult<configconnector::ConfigFileResponse>& answer,
                                             std::function<void(bool)> next) {
  auto logger = log::Base();
  if (!answer.ok()) {
    logger->Errorf("[Config] long polling failed. {}", answer.error()->Error());
    next(false);
    return;
  }
  if (answer->Code == configconnector::kDataNoChange) {
    logger->Infof("[Config] long polling result: data no change");
    next(true);
    return;
  }
  if (answer->Code != configconnector::kExecuteSuccess) {
    logger->Errorf("[Config] long polling result with unexpect code. code = {}", answer->Code);
    next(false);
    return;
  }

  const ConfigFileRecord& changed = *answer->File;
  const DefaultConfigFileMetadata changed_metadata(changed.Namespace, changed.FileGroup, changed.FileName, SDKMode);
  const std::string key = ConfigFileCacheKey(changed_metadata);
  std::uint64_t old_version = 0;
  {
    ReaderMutexLock lock(fclock_);
    if (auto it = watched_.find(key); it != watched_.end()) old_version = it->second.notified;
  }
  const std::uint64_t max_version = std::max(old_version, changed.Version);
  {
    // Only for watched files: one no longer (or never) watched would stay in the map for good.
    WriterMutexLock lock(fclock_);
    if (auto it = watched_.find(key); it != watched_.end()) it->second.notified = max_version;
  }
  logger->Infof("[Config] received change event by long polling. file = {}, new version = {}, old version = {}",
                changed.String(), changed.Version, old_version);

  std::shared_ptr<ConfigFileRepo> repo;
  {
    ReaderMutexLock lock(fclock_);
    if (auto it = watched_.find(key); it != watched_.end()) repo = it->second.repo;
  }
  if (!repo) {
    next(true);
    return;
  }
  // The pull's pauses are timers; the next round follows from its verdict.
  repo->OnLongPollingNotifiedAsync(
      max_version, pulls_, [this, key, max_version, old_version, next = std::move(next)](bool dealt_with) {
        if (!dealt_with) {
          // The release never arrived: the next watch must not claim it, or the
          // centre would not announce it again and the file would stay stale.
          WriterMutexLock lock(fclock_);
          if (auto it = watched_.find(key); it != watched_.end() && it->second.notified == max_version) {
            it->second.notified = old_version;
          }
        }
        next(true);
      });
}

}  // namespace corvane::configuration
