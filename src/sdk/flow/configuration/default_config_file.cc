#include "sdk/flow/configuration/default_config_file.h"

#include <algorithm>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/log.h"

namespace corvane::configuration {
namespace {

bool SameFile(const DefaultConfigFileMetadata& a, const DefaultConfigFileMetadata& b) {
  return a.Namespace == b.Namespace && a.FileGroup == b.FileGroup && a.FileName == b.FileName && a.Mode == b.Mode;
}

}  // namespace

DefaultConfigFile::DefaultConfigFile(const DefaultConfigFileMetadata& metadata, std::shared_ptr<ConfigFileRepo> repo,
                                     std::stop_token stop, std::function<void()> unwatch)
    : file_repo_(std::move(repo)),
      metadata_(SameFile(metadata, *file_repo_->GetMetadata())
                    ? file_repo_->GetMetadata()
                    : std::make_shared<const DefaultConfigFileMetadata>(metadata.Namespace, metadata.FileGroup,
                                                                        metadata.FileName, metadata.Mode)),
      persistent_(file_repo_->GetPersistentShared()),
      stop_(std::move(stop)),
      content_(file_repo_->GetContent()),
      unwatch_(std::move(unwatch)) {}

std::shared_ptr<DefaultConfigFile> DefaultConfigFile::New(const DefaultConfigFileMetadata& metadata,
                                                          std::shared_ptr<ConfigFileRepo> repo, std::stop_token stop,
                                                          std::function<void()> unwatch) {
  std::shared_ptr<DefaultConfigFile> file(
      new DefaultConfigFile(metadata, std::move(repo), std::move(stop), std::move(unwatch)));
  // The repository must not keep its object alive: an unsubscribed object
  // belongs to its caller, and the object already owns the repository.
  std::weak_ptr<DefaultConfigFile> weak = file;
  file->file_repo_->AddChangeListener([weak](const std::shared_ptr<const ConfigFileMetadata>& changed,
                                             const FileContent& content, const Persistent& persistent) -> SDKStatus {
    if (auto self = weak.lock()) self->OnChange(changed, content, persistent);
    return {};
  });
  return file;
}

std::string DefaultConfigFile::GetContent() const {
  MutexLock lock(content_mu_);
  return content_.value_or(std::string());
}

bool DefaultConfigFile::HasContent() const {
  MutexLock lock(content_mu_);
  return content_ && !content_->empty();
}

ReleaseState DefaultConfigFile::GetReleaseState() const {
  {
    MutexLock lock(content_mu_);
    if (!content_) return ReleaseState::kNotReleased;
  }
  if (file_repo_->HoldsRelease()) return ReleaseState::kReleased;
  // Deleted on the centre: the object shows empty text, the repository knows the file is gone.
  return file_repo_->GetContent() ? ReleaseState::kUnknown : ReleaseState::kNotReleased;
}

std::string DefaultConfigFile::GetFetchFailure() const { return file_repo_->LastFailure(); }
FetchFailure DefaultConfigFile::GetLastFetchFailure() const { return file_repo_->LastFetchFailure(); }

std::map<std::string, std::string> DefaultConfigFile::GetLabels() const { return file_repo_->GetLabels(); }

void DefaultConfigFile::AddChangeListener(OnConfigFileChange callback) {
  (void)AddRemovableChangeListener(std::move(callback));
}

ConfigFileListenerId DefaultConfigFile::AddRemovableChangeListener(OnConfigFileChange callback) {
  WriterMutexLock lock(lock_);
  return change_listeners_.Add(std::move(callback));
}

bool DefaultConfigFile::RemoveChangeListener(ConfigFileListenerId id) {
  std::function<void()> unwatch;
  {
    WriterMutexLock lock(lock_);
    if (!change_listeners_.Remove(id)) return false;
    // Nobody listens any more: watching the file would only cost the centre and us.
    if (change_listeners_.empty() && change_listener_chans_.empty()) unwatch = std::exchange(unwatch_, nullptr);
  }
  // Outside the lock: the flow takes its own, which a delivery of this file may hold up.
  if (unwatch) unwatch();
  return true;
}

std::shared_ptr<ConfigFileChangeQueue> DefaultConfigFile::AddChangeListenerWithChannel() {
  auto queue = std::make_shared<ConfigFileChangeQueue>(kConfigFileChangeQueueSize);
  WriterMutexLock lock(lock_);
  change_listener_chans_.push_back(queue);
  return queue;
}

void DefaultConfigFile::OnChange(const std::shared_ptr<const ConfigFileMetadata>& metadata, const FileContent& content,
                                 const Persistent& persistent) {
  log::Base()->Infof("[Config] update content. file = {}", FormatMetadata(*metadata));

  ConfigFileChangeEvent event;
  event.ConfigFileMetadata = metadata;
  event.Persistent = persistent;
  event.Version = file_repo_->GetVersion();
  {
    MutexLock lock(content_mu_);
    // The event shows a missing file as the not-exist text; the object itself
    // keeps it typed, so a release whose content is that text stays a release.
    event.OldValue = ShownContent(content_);
    if (!content_) {
      event.ChangeType = content ? Added : NotChanged;
      event.NewValue = ShownContent(content);
      content_ = content;
    } else if (!content) {
      // The object now holds empty text, not "does not exist": a release
      // after this is a Modified, as callers of the API have always seen it.
      event.ChangeType = Deleted;
      content_ = std::string();
    } else {
      event.ChangeType = *content == *content_ ? NotChanged : Modified;
      event.NewValue = *content;
      content_ = content;
    }
  }

  // A snapshot, so that a callback may register further listeners.
  RemovableListeners<OnConfigFileChange>::Snapshot callbacks;
  std::vector<std::shared_ptr<ConfigFileChangeQueue>> queues;
  {
    ReaderMutexLock lock(lock_);
    callbacks = change_listeners_.Copy();
    queues = change_listener_chans_;
  }
  for (const auto& queue : queues) {
    // Waits while the reader lags; only the end of the flow cuts the wait short.
    if (!queue->Put(event, stop_) && stop_.stop_requested()) return;
  }
  RemovableListeners<OnConfigFileChange>::Deliver(callbacks, event);
}

}  // namespace corvane::configuration
