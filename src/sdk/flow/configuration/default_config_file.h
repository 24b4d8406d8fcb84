// DefaultConfigFile: the ConfigFile object handed to callers for one file.
//
// It keeps the content callers see, classifies each change its repository
// fires (Added, Modified, Deleted, NotChanged) and hands the event first to
// every queue, then to every callback, in registration order. Delivery runs on
// the repository's thread (the long-polling task), so a full queue or a slow
// callback holds that task up, by design: changes are never dropped.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config_file.h"
#include "sdk/flow/configuration/config_file_repo.h"
#include "sdk/flow/configuration/removable_listeners.h"

namespace corvane::configuration {

class DefaultConfigFile final : public ConfigFile {
 public:
  // Takes the repository's current content and settings and registers the
  // object as the repository's listener. `stop` ends a put into a full queue
  // when the owning flow is destroyed. `unwatch` runs once, when
  // RemoveChangeListener leaves the object without callbacks and queues: the
  // flow then stops watching the file.
  static std::shared_ptr<DefaultConfigFile> New(const DefaultConfigFileMetadata& metadata,
                                                std::shared_ptr<ConfigFileRepo> repo, std::stop_token stop = {},
                                                std::function<void()> unwatch = {});

  std::string GetNamespace() const override { return metadata_->Namespace; }
  std::string GetFileGroup() const override { return metadata_->FileGroup; }
  std::string GetFileName() const override { return metadata_->FileName; }
  GetConfigFileRequestMode GetFileMode() const override { return metadata_->Mode; }

  std::string GetContent() const override;
  bool HasContent() const override;
  ReleaseState GetReleaseState() const override;
  std::string GetFetchFailure() const override;
  FetchFailure GetLastFetchFailure() const override;
  std::map<std::string, std::string> GetLabels() const override;
  Persistent GetPersistent() const override { return *persistent_; }
  std::uint64_t GetVersion() const override { return file_repo_->GetVersion(); }
  void AddChangeListener(OnConfigFileChange callback) override;
  std::shared_ptr<ConfigFileChangeQueue> AddChangeListenerWithChannel() override;
  ConfigFileListenerId AddRemovableChangeListener(OnConfigFileChange callback) override;
  bool RemoveChangeListener(ConfigFileListenerId id) override;

 private:
  DefaultConfigFile(const DefaultConfigFileMetadata& metadata, std::shared_ptr<ConfigFileRepo> repo,
                    std::stop_token stop, std::function<void()> unwatch);

  void OnChange(const std::shared_ptr<const ConfigFileMetadata>& metadata, const FileContent& content,
                const Persistent& persistent);

  const std::shared_ptr<ConfigFileRepo> file_repo_;
  // Shared with the repository rather than copied: thousands of files each
  // hold these for their whole life.
  const std::shared_ptr<const DefaultConfigFileMetadata> metadata_;
  const std::shared_ptr<const Persistent> persistent_;  // from creation; changes carry their own
  const std::stop_token stop_;

  // Written by the change handler, read by callers on any thread.
  mutable Mutex content_mu_;
  FileContent content_ GUARDED_BY(content_mu_);  // none while the file does not exist

  mutable SharedMutex lock_;
  // Shared, so that a snapshot calls the registered callable itself and a
  // callback's own state carries over from one change to the next.
  RemovableListeners<OnConfigFileChange> change_listeners_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<ConfigFileChangeQueue>> change_listener_chans_ GUARDED_BY(lock_);
  std::function<void()> unwatch_ GUARDED_BY(lock_);  // emptied once it has run
};

}  // namespace corvane::configuration
