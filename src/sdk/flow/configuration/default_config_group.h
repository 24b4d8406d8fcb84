// DefaultConfigGroup: the ConfigFileGroup handed to callers for one group.
//
// It reads the file list straight from its repository and turns each change
// the repository fires into a ConfigGroupChangeEvent carrying the previous
// list (Before) and the new one (After).
//
//   auto group = DefaultConfigGroup::New(repo);
//   group->AddChangeListener([](const ConfigGroupChangeEvent& event) { ... event.After ... });
//   ConfigGroupFiles files = group->GetFiles();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config_file.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/flow/configuration/config_group_repo.h"
#include "sdk/flow/configuration/removable_listeners.h"

namespace corvane::configuration {

class DefaultConfigGroup final : public ConfigFileGroup {
 public:
  // Registers the object's change handler on `repo`. The repository keeps only
  // a weak reference, so an object nobody holds any more is not kept alive.
  // `unwatch` runs once, when RemoveChangeListener leaves the object without
  // callbacks: the flow then stops listing the group.
  static std::shared_ptr<DefaultConfigGroup> New(std::shared_ptr<ConfigGroupRepo> repo,
                                                 std::function<void()> unwatch = {});

  // The current list, its revision and true; an empty list, "" and false while
  // no list with at least one file is known.
  ConfigGroupFiles GetFiles() const override;
  void AddChangeListener(OnConfigGroupChange callback) override;
  ConfigFileListenerId AddRemovableChangeListener(OnConfigGroupChange callback) override;
  bool RemoveChangeListener(ConfigFileListenerId id) override;
  FetchFailure GetLastFetchFailure() const override { return repo_->LastFetchFailure(); }

  const std::string& GetNamespace() const { return namespace_; }
  const std::string& GetGroup() const { return group_; }

 private:
  DefaultConfigGroup(std::shared_ptr<ConfigGroupRepo> repo, std::function<void()> unwatch);

  void OnRepoChange(const configconnector::ConfigGroupResponse& next);

  const std::string namespace_;
  const std::string group_;
  const std::shared_ptr<ConfigGroupRepo> repo_;

  mutable SharedMutex lock_;
  RemovableListeners<OnConfigGroupChange> change_listeners_ GUARDED_BY(lock_);
  std::function<void()> unwatch_ GUARDED_BY(lock_);  // emptied once it has run
};

}  // namespace corvane::configuration
