#include "sdk/flow/configuration/default_config_group.h"

#include <algorithm>
#include <utility>

#include "corvane/base/mutex.h"

namespace corvane::configuration {

std::shared_ptr<DefaultConfigGroup> DefaultConfigGroup::New(std::shared_ptr<ConfigGroupRepo> repo,
                                                            std::function<void()> unwatch) {
  std::shared_ptr<DefaultConfigGroup> group(new DefaultConfigGroup(std::move(repo), std::move(unwatch)));
  // Weak, because the object already owns the repository.
  std::weak_ptr<DefaultConfigGroup> weak = group;
  group->repo_->AddChangeListener([weak](const configconnector::ConfigGroupResponse& next) {
    if (auto self = weak.lock()) self->OnRepoChange(next);
  });
  return group;
}

DefaultConfigGroup::DefaultConfigGroup(std::shared_ptr<ConfigGroupRepo> repo, std::function<void()> unwatch)
    : namespace_(repo->Namespace()), group_(repo->GroupName()), repo_(std::move(repo)), unwatch_(std::move(unwatch)) {}

ConfigGroupFiles DefaultConfigGroup::GetFiles() const {
  const auto current = repo_->GetCurrent();
  if (current == nullptr || current->ReleaseFiles.empty()) return {};
  return ConfigGroupFiles{.Files = current->ReleaseFiles, .Revision = current->Revision, .Found = true};
}

void DefaultConfigGroup::AddChangeListener(OnConfigGroupChange callback) {
  (void)AddRemovableChangeListener(std::move(callback));
}

ConfigFileListenerId DefaultConfigGroup::AddRemovableChangeListener(OnConfigGroupChange callback) {
  WriterMutexLock lock(lock_);
  return change_listeners_.Add(std::move(callback));
}

bool DefaultConfigGroup::RemoveChangeListener(ConfigFileListenerId id) {
  std::function<void()> unwatch;
  {
    WriterMutexLock lock(lock_);
    if (!change_listeners_.Remove(id)) return false;
    // Nobody listens any more: listing the group every few seconds would only cost the centre and us.
    if (change_listeners_.empty()) unwatch = std::exchange(unwatch_, nullptr);
  }
  if (unwatch) unwatch();
  return true;
}

void DefaultConfigGroup::OnRepoChange(const configconnector::ConfigGroupResponse& next) {
  ConfigGroupChangeEvent event;
  // The repository makes `next` current only after its listeners ran.
  if (const auto previous = repo_->GetCurrent()) event.Before = previous->ReleaseFiles;
  event.After = next.ReleaseFiles;

  // Callbacks run on a copy of the list so that one may register another.
  RemovableListeners<OnConfigGroupChange>::Snapshot callbacks;
  {
    ReaderMutexLock lock(lock_);
    callbacks = change_listeners_.Copy();
  }
  RemovableListeners<OnConfigGroupChange>::Deliver(callbacks, event);
}

}  // namespace corvane::configuration
