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
  config_file_pool_[key] = repo;
  notified_version_[key] = version;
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
  auto it = config_file_pool_.find(key);
  if (it == config_file_pool_.end() || it->second.get() != repo) return;
  // The next round's watch list leaves the file out; a held round that still names it is answered as usual.
  log::Base()->Infof("[Config] remove long polling config file. metadata {}",
                     FormatMetadataSource(*repo->GetMetadata()));
  config_file_pool_.erase(it);
  notified_version_.erase(key);
  config_file_cache_.erase(key);
}

void ConfigFileFlow::StartLongPollingTask() {
  MutexLock lock(task_mu_);
  if (long_polling_task_started_ || run_->IsDestroyed()) return;
  long_polling_task_started_ = true;
  (void)tasks_.After(timings_.long_poll_start_delay, [this] { DoLongPolling(); });
}

std::vector<std::shared_ptr<ConfigFileRecord>> ConfigFileFlow::WatchList() const {
  std::vector<std::shared_ptr<ConfigFileRecord>> watch_files;
  ReaderMutexLock lock(fclock_);
  watch_files.reserve(config_file_pool_.size());
  for (const auto& [key, repo] : config_file_pool_) {
    // Names and version only: the request mode is not part of a watch entry.
    auto entry = std::make_shared<ConfigFileRecord>();
    entry->Namespace = repo->GetMetadata()->Namespace;
    entry->FileGroup = repo->GetMetadata()->FileGroup;
    entry->FileName = repo->GetMetadata()->FileName;
    auto version = notified_version_.find(key);
    entry->Version = version == notified_version_.end() ? 0 : version->second;
    watch_files.push_back(std::move(entry));
  }
  return watch_files;
}

void ConfigFileFlow::DoLongPolling() {
  if (run_->IsDestroyed()) return;
  ChangeProbe::MarkEvery("rewatch_begun");
  const std::vector<std::shared_ptr<ConfigFileRecord>> watch_files = WatchList();
  log::Base()->Infof("[Config] do long polling. config file size = {}, delay time = {}", watch_files.size(), 0);

  {
    MutexLock lock(task_mu_);
    ++watches_in_flight_;
  }
  // The centre holds the call; no thread waits for it. Its answer is handled on the flow's task again.
  const bool sent = repo_context_->connector->WatchConfigFilesAsync(
      watch_files, [this](SDKResult<configconnector::ConfigFileResponse> answer) {
        if (ChangeProbe::On() && answer.ok()) {
          ChangeProbe::Mark("watch_answered", answer->File->FileName, answer->File->Version);
        }
        (void)pulls_->Post([this, answer = std::move(answer)] { AfterLongPolling(answer); });
        MutexLock lock(task_mu_);
        --watches_in_flight_;
        watch_done_.notify_all();
      });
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
  auto answer = repo_context_->connector->WatchConfigFiles(watch_files);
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
    if (auto it = notified_version_.find(key); it != notified_version_.end()) old_version = it->second;
  }
  const std::uint64_t max_version = std::max(old_version, changed.Version);
  {
    // Only for watched files: one no longer (or never) watched would stay in the map for good.
    WriterMutexLock lock(fclock_);
    if (config_file_pool_.count(key) > 0) notified_version_[key] = max_version;
  }
  logger->Infof("[Config] received change event by long polling. file = {}, new version = {}, old version = {}",
                changed.String(), changed.Version, old_version);

  std::shared_ptr<ConfigFileRepo> repo;
  {
    ReaderMutexLock lock(fclock_);
    if (auto it = config_file_pool_.find(key); it != config_file_pool_.end()) repo = it->second;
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
          if (auto it = notified_version_.find(key); it != notified_version_.end() && it->second == max_version) {
            it->second = old_version;
          }
        }
        next(true);
      });
}

}  // namespace corvane::configuration
