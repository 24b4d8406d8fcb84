#include "sdk/flow/configuration/default_config_group.h"

#include <utility>

#include "corvane/base/mutex.h"

namespace corvane::configuration {

std::shared_ptr<DefaultConfigGroup> DefaultConfigGroup::New(std::shared_ptr<ConfigGroupRepo> repo) {
  std::shared_ptr<DefaultConfigGroup> group(new DefaultConfigGroup(std::move(repo)));
  // Weak, because the object already owns the repository.
  std::weak_ptr<DefaultConfigGroup> weak = group;
  group->repo_->AddChangeListener([weak](const configconnector::ConfigGroupResponse& next) {
    if (auto self = weak.lock()) self->OnRepoChange(next);
  });
  return group;
}

DefaultConfigGroup::DefaultConfigGroup(std::shared_ptr<ConfigGroupRepo> repo)
    : namespace_(repo->Namespace()), group_(repo->GroupName()), repo_(std::move(repo)) {}

ConfigGroupFiles DefaultConfigGroup::GetFiles() const {
  const auto current = repo_->GetCurrent();
  if (current == nullptr || current->ReleaseFiles.empty()) return {};
  return ConfigGroupFiles{.Files = current->ReleaseFiles, .Revision = current->Revision, .Found = true};
}

void DefaultConfigGroup::AddChangeListener(OnConfigGroupChange callback) {
  WriterMutexLock lock(lock_);
  change_listeners_.push_back(std::move(callback));
}

void DefaultConfigGroup::OnRepoChange(const configconnector::ConfigGroupResponse& next) {
  ConfigGroupChangeEvent event;
  // The repository makes `next` current only after its listeners ran.
  if (const auto previous = repo_->GetCurrent()) event.Before = previous->ReleaseFiles;
  event.After = next.ReleaseFiles;

  // Callbacks run on a copy of the list so that one may register another.
  std::vector<OnConfigGroupChange> callbacks;
  {
    ReaderMutexLock lock(lock_);
    callbacks = change_listeners_;
  }
  for (const auto& callback : callbacks) callback(event);
}

}  // namespace corvane::configuration
