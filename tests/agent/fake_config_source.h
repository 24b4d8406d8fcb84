// A configuration centre in memory and the sources that read it, standing in
// for the client library so the mirrors and the agent run without a centre.
//
//   FakeCentre centre;
//   centre.Publish({"ns", "app", "a.txt"}, "a\n", out_dir);   // released, fires listeners
//   auto source = centre.NewSource();                           // one "client context"
//   centre.Unpublish(key);                                      // a delete event
//
// Listeners are called on the publishing thread, like a library task would
// call them; a destroyed source calls none any more.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/model/keys.h"
#include "agent/subscribe/config_source.h"

namespace corvane::agent::testing {

// One released version of a file. `version` comes from the centre's counter, which is shared
// across all files.
struct Release {
  std::string content;
  Persistent persistent;
  std::uint64_t version = 0;
};

class FakeFile final : public ConfigFile {
 public:
  // `unwatch` runs when the last listener is taken back, as the library stops watching then.
  FakeFile(model::FileKey key, std::optional<Release> release, std::function<void()> unwatch = {})
      : key_(std::move(key)), release_(std::move(release)), unwatch_(std::move(unwatch)) {}
  std::string GetNamespace() const override { return key_.Namespace; }
  std::string GetFileGroup() const override { return key_.Group; }
  std::string GetFileName() const override { return key_.FileName; }
  // The mode is fixed, whatever request created the object.
  GetConfigFileRequestMode GetFileMode() const override { return AgentMode; }
  std::string GetContent() const override {
    std::lock_guard lock(mu_);
    // A file that is not released reads as empty content.
    return release_ ? release_->content : "";
  }
  // Derived from the content, so a released file with empty content also reports no content.
  bool HasContent() const override { return !GetContent().empty(); }
  ReleaseState GetReleaseState() const override {
    std::lock_guard lock(mu_);
    return release_ ? ReleaseState::kReleased : ReleaseState::kNotReleased;
  }
  std::map<std::string, std::string> GetLabels() const override { return {}; }
  Persistent GetPersistent() const override {
    std::lock_guard lock(mu_);
    return release_ ? release_->persistent : Persistent{};
  }
  void AddChangeListener(OnConfigFileChange callback) override {
    (void)AddRemovableChangeListener(std::move(callback));
  }
  // No channel-based listening; callers get nullptr.
  std::shared_ptr<ConfigFileChangeQueue> AddChangeListenerWithChannel() override { return nullptr; }
  ConfigFileListenerId AddRemovableChangeListener(OnConfigFileChange callback) override {
    std::lock_guard lock(mu_);
    // Ids start at 1 and increase, and are never reused within one object.
    listeners_.emplace_back(++last_id_, std::move(callback));
    return last_id_;
  }
  bool RemoveChangeListener(ConfigFileListenerId id) override {
    std::function<void()> unwatch;
    {
      std::lock_guard lock(mu_);
      const auto erased = std::erase_if(listeners_, [id](const auto& listener) { return listener.first == id; });
      if (erased == 0) return false;
      // exchange makes the hook run at most once; removing listeners again later calls nothing.
      if (listeners_.empty()) unwatch = std::exchange(unwatch_, nullptr);
    }
    // The hook runs outside mu_ because it takes the centre's mutex and erases this object from
    // its source.
    if (unwatch) unwatch();
    return true;
  }

  // Replaces the release and notifies listeners. Releasing a file that had none gives Added,
  // releasing over an existing one gives Modified, and nullopt gives Deleted.
  void Change(std::optional<Release> release) {
    std::vector<std::pair<ConfigFileListenerId, OnConfigFileChange>> listeners;
    ConfigFileChangeEvent event;
    {
      std::lock_guard lock(mu_);
      event.ConfigFileMetadata =
          std::make_shared<DefaultConfigFileMetadata>(key_.Namespace, key_.Group, key_.FileName, AgentMode);
      event.OldValue = release_ ? release_->content : "";
      event.ChangeType = !release ? Deleted : (release_ ? Modified : Added);
      if (release) {
        event.NewValue = release->content;
        event.Persistent = release->persistent;
      }
      release_ = std::move(release);
      // Listeners are copied under the lock and called after it is released, so a callback may add
      // or remove listeners without deadlock.
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener.second(event);
  }
  std::size_t listeners() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

 private:
  const model::FileKey key_;
  mutable std::mutex mu_;
  std::optional<Release> release_;
  std::vector<std::pair<ConfigFileListenerId, OnConfigFileChange>> listeners_;
  ConfigFileListenerId last_id_ = 0;
  std::function<void()> unwatch_;
};

class FakeGroup final : public ConfigFileGroup {
 public:
  // `unwatch` runs when the last listener is taken back, as the library stops listing the group then.
  explicit FakeGroup(ConfigGroupFiles files, std::function<void()> unwatch = {})
      : files_(std::move(files)), unwatch_(std::move(unwatch)) {}
  ConfigGroupFiles GetFiles() const override {
    std::lock_guard lock(mu_);
    return files_;
  }
  void AddChangeListener(OnConfigGroupChange callback) override {
    (void)AddRemovableChangeListener(std::move(callback));
  }
  ConfigFileListenerId AddRemovableChangeListener(OnConfigGroupChange callback) override {
    std::lock_guard lock(mu_);
    listeners_.emplace_back(++last_id_, std::move(callback));
    return last_id_;
  }
  bool RemoveChangeListener(ConfigFileListenerId id) override {
    std::function<void()> unwatch;
    {
      std::lock_guard lock(mu_);
      const auto erased = std::erase_if(listeners_, [id](const auto& listener) { return listener.first == id; });
      if (erased == 0) return false;
      if (listeners_.empty()) unwatch = std::exchange(unwatch_, nullptr);
    }
    if (unwatch) unwatch();
    return true;
  }
  // Before and After are the old and new file lists; listeners are called outside the lock, as in
  // FakeFile::Change.
  void Change(ConfigGroupFiles files) {
    std::vector<std::pair<ConfigFileListenerId, OnConfigGroupChange>> listeners;
    ConfigGroupChangeEvent event;
    {
      std::lock_guard lock(mu_);
      event.Before = files_.Files;
      event.After = files.Files;
      files_ = std::move(files);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener.second(event);
  }

 private:
  mutable std::mutex mu_;
  ConfigGroupFiles files_;
  std::vector<std::pair<ConfigFileListenerId, OnConfigGroupChange>> listeners_;
  ConfigFileListenerId last_id_ = 0;
  std::function<void()> unwatch_;
};

class FakeCentre;

class FakeSource final : public subscribe::ConfigSource {
 public:
  FakeSource(FakeCentre& centre, model::AgentConfig settings) : centre_(centre), settings_(std::move(settings)) {}
  ~FakeSource() override;

  SDKResult<std::shared_ptr<ConfigFile>> FetchConfigFile(const GetConfigFileRequest& request) override;
  SDKResult<std::shared_ptr<ConfigFileGroup>> FetchConfigGroup(const GetConfigGroupRequest& request) override;

  const model::AgentConfig& settings() const { return settings_; }

 private:
  friend class FakeCentre;
  FakeCentre& centre_;
  const model::AgentConfig settings_;
  // Only subscribed fetches are kept here and reached by Publish; unsubscribed fetches get one-off
  // snapshots.
  std::map<model::FileKey, std::shared_ptr<FakeFile>> files_;     // subscribed objects
  std::map<model::GroupKey, std::shared_ptr<FakeGroup>> groups_;  // fetched groups
  // Objects handed out may outlive the source. Their unwatch hooks hold a weak_ptr to this and do
  // nothing once it has expired.
  const std::shared_ptr<int> alive_ = std::make_shared<int>();    // unwatch hooks of its objects check it
};

class FakeCentre {
 public:
  // Releases (or re-releases) a file; every source's subscribed object hears it.
  void Publish(const model::FileKey& key, const std::string& content, const std::string& path,
               const std::string& post_cmd = "") {
    // Encoding is always empty; only path and post command vary.
    Release release{.content = content, .persistent = {.Encoding = "", .Path = path, .PostCmd = post_cmd}};
    std::vector<std::shared_ptr<FakeFile>> objects;
    std::vector<std::pair<std::shared_ptr<FakeGroup>, ConfigGroupFiles>> groups;
    {
      std::lock_guard lock(mu_);
      // The counter rises on every publish and unpublish, so group revisions change on each.
      release.version = ++version_;
      releases_[key] = release;
      // Affected objects are collected under the lock and notified after it, since listeners may
      // call back into Fetch, which takes mu_.
      Collect(key, objects, groups);
    }
    for (auto& object : objects) object->Change(release);
    for (auto& [group, files] : groups) group->Change(files);
  }
  void Unpublish(const model::FileKey& key) {
    std::vector<std::shared_ptr<FakeFile>> objects;
    std::vector<std::pair<std::shared_ptr<FakeGroup>, ConfigGroupFiles>> groups;
    {
      std::lock_guard lock(mu_);
      releases_.erase(key);
      ++version_;
      Collect(key, objects, groups);
    }
    for (auto& object : objects) object->Change(std::nullopt);
    // A group keeps being notified after removal, with a list without the file, possibly empty.
    for (auto& [group, files] : groups) group->Change(files);
  }
  // Fetches of this file fail (the centre refuses) until cleared.
  void FailFetches(const model::FileKey& key, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failing_.insert(key);
    } else {
      failing_.erase(key);
    }
  }

  std::unique_ptr<FakeSource> NewSource(const model::AgentConfig& settings = {}) {
    auto source = std::make_unique<FakeSource>(*this, settings);
    std::lock_guard lock(mu_);
    sources_.push_back(source.get());
    // started_ counts every source ever created, while live() counts only those not yet destroyed.
    ++started_;
    return source;
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Live sources that follow `key` as a listed file (group files are fetched unsubscribed).
  int Subscribed(const model::FileKey& key) const {
    std::lock_guard lock(mu_);
    int count = 0;
    for (auto* source : sources_) count += static_cast<int>(source->files_.count(key));
    return count;
  }
  // Listeners on the subscribed objects of `key` in every live source.
  std::size_t Listeners(const model::FileKey& key) const {
    std::lock_guard lock(mu_);
    std::size_t count = 0;
    for (auto* source : sources_) {
      if (auto it = source->files_.find(key); it != source->files_.end()) count += it->second->listeners();
    }
    return count;
  }
  // Live sources that list `group` (fetched and not let go).
  int Listed(const model::GroupKey& group) const {
    std::lock_guard lock(mu_);
    int count = 0;
    for (auto* source : sources_) count += static_cast<int>(source->groups_.count(group));
    return count;
  }
  int live() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(sources_.size());
  }
  // Settings of the sources alive now, oldest first.
  std::vector<model::AgentConfig> LiveSettings() const {
    std::lock_guard lock(mu_);
    std::vector<model::AgentConfig> out;
    for (auto* source : sources_) out.push_back(source->settings());
    return out;
  }

 private:
  friend class FakeSource;

  // The caller must hold mu_. Found is false when no file of the group is released, and Revision
  // is the global counter, not one kept per group.
  ConfigGroupFiles GroupFilesLocked(const model::GroupKey& group) const {
    ConfigGroupFiles files;
    for (const auto& [key, release] : releases_) {
      if (key.Of() != group) continue;
      SimpleConfigFile entry;
      entry.Namespace = key.Namespace;
      entry.FileGroup = key.Group;
      entry.FileName = key.FileName;
      entry.Version = release.version;
      files.Files.push_back(std::make_shared<SimpleConfigFile>(std::move(entry)));
    }
    files.Found = !files.Files.empty();
    files.Revision = std::to_string(version_);
    return files;
  }

  // The caller must hold mu_. Each source listing the group gets its own freshly built list.
  void Collect(const model::FileKey& key, std::vector<std::shared_ptr<FakeFile>>& objects,
               std::vector<std::pair<std::shared_ptr<FakeGroup>, ConfigGroupFiles>>& groups) {
    for (auto* source : sources_) {
      if (auto it = source->files_.find(key); it != source->files_.end()) objects.push_back(it->second);
      if (auto it = source->groups_.find(key.Of()); it != source->groups_.end()) {
        groups.emplace_back(it->second, GroupFilesLocked(key.Of()));
      }
    }
  }

  mutable std::mutex mu_;
  std::map<model::FileKey, Release> releases_;
  std::set<model::FileKey> failing_;
  std::vector<FakeSource*> sources_;
  std::uint64_t version_ = 0;
  int started_ = 0;
};

inline FakeSource::~FakeSource() {
  std::lock_guard lock(centre_.mu_);
  // Erased under the centre's lock, so no Publish walks a destroyed source.
  std::erase(centre_.sources_, this);
}

inline SDKResult<std::shared_ptr<ConfigFile>> FakeSource::FetchConfigFile(const GetConfigFileRequest& request) {
  const model::FileKey key{request.Namespace, request.FileGroup, request.FileName};
  std::lock_guard lock(centre_.mu_);
  if (centre_.failing_.count(key) > 0) {
    // Refused fetches fail with a network error code.
    return Fail(NewSDKError(ErrCodeNetworkError, nullptr, "the fake centre refuses {}", key.Text()));
  }
  std::optional<Release> release;
  if (auto it = centre_.releases_.find(key); it != centre_.releases_.end()) release = it->second;
  if (request.Subscribe) {
    // A subscribed fetch returns one shared object per key per source. Its content comes from the
    // release at first fetch and is later changed only by Publish or Unpublish.
    auto& object = files_[key];
    if (!object) {
      // Nobody listens any more: the source forgets the object, as the library stops watching the file.
      object = std::make_shared<FakeFile>(key, release, [this, key, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired()) return;
        std::lock_guard forget(centre_.mu_);
        files_.erase(key);
      });
    }
    return std::shared_ptr<ConfigFile>(object);
  }
  // An unsubscribed object has no hook and is not tracked, so later publishes never reach it.
  return std::shared_ptr<ConfigFile>(std::make_shared<FakeFile>(key, release));
}

inline SDKResult<std::shared_ptr<ConfigFileGroup>> FakeSource::FetchConfigGroup(const GetConfigGroupRequest& request) {
  const model::GroupKey key{request.Namespace, request.FileGroup};
  std::lock_guard lock(centre_.mu_);
  // Every group fetch is tracked, and repeated fetches return the same object until its last
  // listener is removed.
  auto& object = groups_[key];
  if (!object) {
    object =
        std::make_shared<FakeGroup>(centre_.GroupFilesLocked(key), [this, key, alive = std::weak_ptr<int>(alive_)] {
          if (alive.expired()) return;
          std::lock_guard forget(centre_.mu_);
          groups_.erase(key);
        });
  }
  return std::shared_ptr<ConfigFileGroup>(object);
}

}  // namespace corvane::agent::testing
