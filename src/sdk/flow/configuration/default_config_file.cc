#include "sdk/flow/configuration/default_config_file.h"

#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/log.h"

namespace corvane::configuration {

DefaultConfigFile::DefaultConfigFile(const DefaultConfigFileMetadata& metadata, std::shared_ptr<ConfigFileRepo> repo,
                                     std::stop_token stop)
    : metadata_(metadata.Namespace, metadata.FileGroup, metadata.FileName, metadata.Mode),
      file_repo_(std::move(repo)),
      persistent_(file_repo_->GetPersistent()),
      stop_(std::move(stop)),
      content_(file_repo_->GetContent()) {}

std::shared_ptr<DefaultConfigFile> DefaultConfigFile::New(const DefaultConfigFileMetadata& metadata,
                                                          std::shared_ptr<ConfigFileRepo> repo, std::stop_token stop) {
  std::shared_ptr<DefaultConfigFile> file(new DefaultConfigFile(metadata, std::move(repo), std::move(stop)));
  // The repository must not keep its object alive: an unsubscribed object
  // belongs to its caller, and the object already owns the repository.
  std::weak_ptr<DefaultConfigFile> weak = file;
  file->file_repo_->AddChangeListener([weak](const std::shared_ptr<const ConfigFileMetadata>& changed,
                                             const std::string& content, const Persistent& persistent) -> SDKStatus {
    if (auto self = weak.lock()) self->OnChange(changed, content, persistent);
    return {};
  });
  return file;
}

std::string DefaultConfigFile::GetContent() const {
  MutexLock lock(content_mu_);
  return content_ == kNotExistedFileContent ? std::string() : content_;
}

bool DefaultConfigFile::HasContent() const {
  MutexLock lock(content_mu_);
  return !content_.empty() && content_ != kNotExistedFileContent;
}

ReleaseState DefaultConfigFile::GetReleaseState() const {
  {
    MutexLock lock(content_mu_);
    if (content_ == kNotExistedFileContent || deleted_) return ReleaseState::kNotReleased;
  }
  return file_repo_->HoldsRelease() ? ReleaseState::kReleased : ReleaseState::kUnknown;
}

std::string DefaultConfigFile::GetFetchFailure() const { return file_repo_->LastFailure(); }
FetchFailure DefaultConfigFile::GetLastFetchFailure() const { return file_repo_->LastFetchFailure(); }

std::map<std::string, std::string> DefaultConfigFile::GetLabels() const { return file_repo_->GetLabels(); }

void DefaultConfigFile::AddChangeListener(OnConfigFileChange callback) {
  WriterMutexLock lock(lock_);
  change_listeners_.push_back(std::make_shared<const OnConfigFileChange>(std::move(callback)));
}

std::shared_ptr<ConfigFileChangeQueue> DefaultConfigFile::AddChangeListenerWithChannel() {
  auto queue = std::make_shared<ConfigFileChangeQueue>(kConfigFileChangeQueueSize);
  WriterMutexLock lock(lock_);
  change_listener_chans_.push_back(queue);
  return queue;
}

void DefaultConfigFile::OnChange(const std::shared_ptr<const ConfigFileMetadata>& metadata, const std::string& content,
                                 const Persistent& persistent) {
  log::Base()->Infof("[Config] update content. file = {}", FormatMetadata(*metadata));

  ConfigFileChangeEvent event;
  event.ConfigFileMetadata = metadata;
  event.Persistent = persistent;
  event.Version = file_repo_->GetVersion();
  {
    MutexLock lock(content_mu_);
    event.OldValue = content_;
    const bool existed = content_ != kNotExistedFileContent;
    const bool exists = content != kNotExistedFileContent;
    if (!existed) {
      event.ChangeType = exists ? Added : NotChanged;
      event.NewValue = content;
    } else if (!exists) {
      event.ChangeType = Deleted;
    } else {
      event.ChangeType = content == content_ ? NotChanged : Modified;
      event.NewValue = content;
    }
    content_ = event.NewValue;
    deleted_ = event.ChangeType == Deleted;
  }

  // A snapshot, so that a callback may register further listeners.
  std::vector<std::shared_ptr<const OnConfigFileChange>> callbacks;
  std::vector<std::shared_ptr<ConfigFileChangeQueue>> queues;
  {
    ReaderMutexLock lock(lock_);
    callbacks = change_listeners_;
    queues = change_listener_chans_;
  }
  for (const auto& queue : queues) {
    // Waits while the reader lags; only the end of the flow cuts the wait short.
    if (!queue->Put(event, stop_) && stop_.stop_requested()) return;
  }
  for (const auto& callback : callbacks) (*callback)(event);
}

}  // namespace corvane::configuration
