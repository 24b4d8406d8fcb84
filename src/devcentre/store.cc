/*
 * Keeps the releases the centre serves, built from the files under the root, and answers reads,
 * listings, watches and writes. A scan reads the tree under scan_mu_ and then merges it into
 * groups_ under mu_. New or changed content or settings publish a new version, vanished files end
 * their release with a version of their own, and the resulting events are matched against waiting
 * watches. Watches are answered outside mu_; then, if any release changed, a snapshot of every
 * published release is queued to be saved, one save running at a time. Get, List and Watch read
 * groups_ under mu_, and Write writes to disk and rescans.
 */
#include "devcentre/store.h"

#include <fmt/chrono.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "common/md5.h"
#include "common/strings.h"
#include "crypto/aes_crypto.h"
#include "model.pb.h"

namespace corvane::devcentre {
namespace {

// Unknown names asked for are logged once; a client probing many names must
// not grow this without bound.
constexpr std::size_t kMaxReportedUnknown = 1000;

// Gives the text kept in release_time: UTC, in seconds.
std::string NowUtc() { return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(std::time(nullptr))); }

// The version after `current`. A file the store knows nothing of starts at
// `first`, or by default from the clock (milliseconds since 1970): a centre
// that lost its state file must not hand out versions its clients already
// hold, since they ignore any version lower than their own.
std::uint64_t NextVersion(std::uint64_t current, std::uint64_t first) {
  // Worked cases: a current of 41 gives 42; a current of 0 with first 1000 gives 1000; both 0
  // gives the current milliseconds since 1970.
  if (current > 0) return current + 1;
  if (first > 0) return first;
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock before 1970 is clamped to 0 and then to 1, so this never returns 0, which marks a file
  // as never published.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0)));
}

std::string GroupText(const GroupKey& key) { return key.first + "/" + key.second; }

Answer ServerError(std::string info) { return Answer{v1::ExecuteException, std::move(info)}; }

}  // namespace

Store::Store(std::string root, WatchHub& hub, Log& log, std::uint64_t first_version)
    : root_(std::move(root)),
      first_version_(first_version),
      state_path_(root_ + "/" + kStateDirName + "/" + kStateFileName),
      hub_(hub),
      log_(log),
      reader_(root_, log) {}

void Store::LoadState() {
  const std::string dir = root_ + "/" + kStateDirName;
  // EEXIST is expected on every start after the first; any other failure is only logged, and
  // loading still goes on.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_.Error("cannot create state directory {}: {}", dir, std::strerror(errno));
  }
  auto loaded = devcentre::LoadState(state_path_);
  // When the load fails groups_ stays empty, so the first scan publishes every file afresh at a
  // version taken from first_version_ or the clock.
  if (!loaded.ok()) {
    // Versions a client already holds must not come back, so they restart from the clock, not from 1.
    log_.Error("state file unusable, new versions start from {}: {}",
               first_version_ == 0 ? std::string("the clock") : std::to_string(first_version_),
               loaded.error().message());
    return;
  }
  MutexLock lock(mu_);
  for (auto& stored : *loaded) {
    // Only what the state file holds is set here. The served content comes from the next scan,
    // where a matching md5 and settings fingerprint keep the stored version instead of publishing.
    Release& release = groups_[{stored.key.ns, stored.key.group}].files[stored.key.file];
    release.version = stored.version;
    release.name = std::move(stored.name);
    release.md5 = std::move(stored.md5);
    release.release_time = std::move(stored.release_time);
    release.settings_fingerprint = std::move(stored.settings_fingerprint);
    release.data_key = std::move(stored.data_key);
    release.deleted = stored.deleted;
  }
  log_.Info("state loaded: {} releases known", loaded->size());
}

void Store::SetDirectoryHook(std::function<void(const std::string& dir)> hook) {
  // Hooks are guarded by scan_mu_ because ScanLocked calls them while holding it.
  MutexLock lock(scan_mu_);
  dir_hook_ = std::move(hook);
}

void Store::SetScanHook(std::function<void()> hook) {
  MutexLock lock(scan_mu_);
  scan_hook_ = std::move(hook);
}

void Store::Scan() {
  std::vector<WatchHub::Completion> wake;
  {
    MutexLock scan_lock(scan_mu_);
    wake = ScanLocked();
  }
  // Completions run after scan_mu_ is released, so answering watches never holds up another scan.
  for (auto& [done, event] : wake) done(std::move(event));
}

std::vector<WatchHub::Completion> Store::ScanLocked() {
  // The scan hook runs before the tree is read.
  if (scan_hook_) scan_hook_();
  auto tree = reader_.Read(dir_hook_);
  if (!tree.ok()) {
    // The same root error is logged once until its text changes or a scan succeeds; nothing is
    // merged, so an unreadable root ends no release.
    if (root_error_ != tree.error().message()) {
      root_error_ = tree.error().message();
      log_.Error("cannot list the root, every release stays as it is: {}", root_error_);
    }
    return {};
  }
  root_error_.clear();

  std::vector<WatchEvent> changes;
  bool dirty = false;
  std::vector<WatchHub::Completion> wake;
  {
    MutexLock lock(mu_);
    Merge(*tree, changes, dirty);
    // Matching happens under mu_, and Watch checks and registers under mu_ too, so a change cannot
    // slip between a watcher's check and its registration.
    if (!changes.empty()) wake = hub_.Match(changes);
  }
  // Settle is called without mu_, so answering watches and saving do not block readers.
  Settle(std::move(wake), dirty);
  return {};
}

void Store::Settle(std::vector<WatchHub::Completion> wake, bool dirty) {
  // Watches first: copying and saving the state must not delay the answers.
  for (auto& [done, event] : wake) done(std::move(event));
  if (!dirty) return;
  std::vector<StoredRelease> snapshot;
  {
    MutexLock lock(mu_);
    // The snapshot is copied under mu_ and saved outside it.
    snapshot = Snapshot();
  }
  QueueSave(std::move(snapshot));
}

void Store::ScanFiles(const std::vector<std::string>& paths) {
  std::vector<WatchHub::Completion> wake;
  {
    MutexLock scan_lock(scan_mu_);
    bool whole = false;
    wake = ScanFilesLocked(paths, whole);
    // A path that cannot be judged on its own becomes a whole scan within the same hold of
    // scan_mu_, so no other scan runs in between.
    if (whole) wake = ScanLocked();
  }
  for (auto& [done, event] : wake) done(std::move(event));
}

std::vector<WatchHub::Completion> Store::ScanFilesLocked(const std::vector<std::string>& paths, bool& whole) {
  // Read first, outside the store's lock; any path this cannot judge on its own means a whole scan.
  struct Read {
    FileKey key;
    std::optional<DiskFile> file;  // nullopt: gone
  };
  std::vector<Read> reads;
  auto whole_scan = [&whole] {
    whole = true;
    return std::vector<WatchHub::Completion>{};
  };
  const std::string prefix = root_ + "/";
  for (const auto& path : paths) {
    // With root "/srv/cfg", "/srv/cfg/Prod/app/conf/db.ini" splits into Prod, app, conf and
    // db.ini, giving group Prod/app and file "conf/db.ini". Fewer than three parts name a
    // namespace or group, which only a whole scan handles.
    if (path.rfind(prefix, 0) != 0) return whole_scan();
    std::vector<std::string> parts = SplitAll(path.substr(prefix.size()), '/');
    if (parts.size() < 3) return whole_scan();
    for (const auto& part : parts) {
      if (part.empty() || IsHidden(part) || !IsValidUtf8(part)) return whole_scan();
    }
    FileKey key{parts[0], parts[1], {}};
    for (std::size_t i = 2; i < parts.size(); ++i) key.file += (i > 2 ? "/" : "") + parts[i];
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file and leads to a whole
    // scan.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return whole_scan();
      // A missing file is recorded as gone, which ends its release in MergeFile below.
      reads.push_back({std::move(key), std::nullopt});
    } else if (S_ISREG(st.st_mode)) {
      reads.push_back({std::move(key), ReadServedFile(path)});
    } else {
      return whole_scan();
    }
  }

  std::vector<WatchEvent> changes;
  bool dirty = false;
  std::vector<WatchHub::Completion> wake;
  {
    MutexLock lock(mu_);
    for (const auto& read : reads) {
      // Every group is checked before any is changed, so falling back to a whole scan never
      // follows a half-applied merge.
      const auto group = groups_.find({read.key.ns, read.key.group});
      if (group == groups_.end() || !group->second.present || !group->second.error.empty()) return whole_scan();
    }
    for (const auto& read : reads) {
      Group& group = groups_[{read.key.ns, read.key.group}];
      // The group's settings kept from the last whole scan are used, since this path does not read
      // the settings file.
      MergeFile(read.key, read.file ? &*read.file : nullptr, group.settings, group, changes, dirty);
      // The revision is dropped so that the next List computes it again.
      group.revision.reset();
    }
    if (!changes.empty()) wake = hub_.Match(changes);
  }
  Settle(std::move(wake), dirty);
  return {};
}

void Store::QueueSave(std::vector<StoredRelease> state) {
  bool background = false;
  {
    MutexLock lock(save_mu_);
    pending_state_ = std::move(state);
    // Each snapshot holds the whole state, so only the newest pending one needs writing and older
    // ones are replaced.
    if (save_running_) return;  // the running save takes the newest state next
    save_running_ = true;
    background = background_saves_;
  }
  // When background saving is off, or Post refuses the task, the save runs on the calling thread.
  if (!background || !saver_.Post([this] { SavePending(); })) SavePending();
}

void Store::SaveInBackground() {
  MutexLock lock(save_mu_);
  background_saves_ = true;
}

void Store::SavePending() {
  // Loops until nothing is pending, taking up snapshots queued meanwhile. save_running_ is cleared
  // under the same lock that finds nothing pending, so a queued snapshot always has a saver.
  while (true) {
    std::vector<StoredRelease> state;
    {
      MutexLock lock(save_mu_);
      if (!pending_state_) {
        save_running_ = false;
        return;
      }
      state = std::move(*pending_state_);
      pending_state_.reset();
    }
    if (auto st = SaveState(state_path_, state); !st.ok()) {
      // A failed save is not retried; the next change queues a full snapshot again.
      log_.Error("cannot save state, versions may repeat after a restart: {}", st.error().message());
    }
  }
}

void Store::Flush() {
  // Waits for a running save; what it left pending is written here.
  saver_.Close();
  {
    MutexLock lock(save_mu_);
    // Marking a save as running makes a concurrent QueueSave only leave its state pending, which
    // the SavePending call below then writes.
    save_running_ = true;
  }
  SavePending();
}

void Store::Merge(const DiskTree& tree, std::vector<WatchEvent>& changes, bool& dirty) {
  for (const auto& ns : tree.namespaces) {
    if (!namespaces_.contains(ns)) log_.Info("serving namespace {}", Quoted(ns));
    // A namespace seen again is dropped from reported_unknown_, so if it disappears later, a
    // request for it is warned about afresh.
    reported_unknown_.erase(ns);
  }
  for (const auto& ns : namespaces_) {
    if (!tree.namespaces.contains(ns)) log_.Info("namespace {} removed", Quoted(ns));
  }
  namespaces_ = tree.namespaces;

  // groups_[key] creates a Group for a newly seen group.
  for (const auto& [key, disk] : tree.groups) MergeGroup(key, disk, groups_[key], changes, dirty);

  for (auto& [key, group] : groups_) {
    // Groups of a namespace that could not be read are left as they are; only groups missing from
    // a readable tree end.
    if (tree.groups.contains(key) || tree.unreadable_namespaces.contains(key.first)) continue;
    if (group.present) log_.Info("group {} removed", Quoted(GroupText(key)));
    group.present = false;
    group.error.clear();
    group.revision = std::string();
    // An empty on-disk map ends every live published release of the group.
    EndReleasesMissingFrom({}, key, group, changes, dirty);
  }
}

void Store::EndReleasesMissingFrom(const std::map<std::string, DiskFile>& on_disk, const GroupKey& group_key,
                                   Group& group, std::vector<WatchEvent>& changes, bool& dirty) {
  for (auto it = group.files.begin(); it != group.files.end();) {
    Release& release = it->second;
    if (on_disk.contains(it->first)) {
      ++it;
      continue;
    }
    // Never published: nothing to end, nothing to remember.
    if (release.version == 0) {
      it = group.files.erase(it);
      continue;
    }
    // Ended releases stay in the map, so a file created again later continues from their version.
    if (!release.deleted) {
      End({group_key.first, group_key.second, it->first}, release, changes);
      dirty = true;
    }
    ++it;
  }
}

void Store::MergeGroup(const GroupKey& group_key, const DiskGroup& disk, Group& group, std::vector<WatchEvent>& changes,
                       bool& dirty) {
  if (!group.present) log_.Info("serving group {}", Quoted(GroupText(group_key)));
  group.present = true;
  // A group-level error keeps the previous releases and settings untouched; it is logged only when
  // its text changes.
  if (!disk.error.empty()) {
    if (group.error != disk.error) {
      log_.Error("group {} cannot be served, its releases stay as they are: {}", Quoted(GroupText(group_key)),
                 disk.error);
    }
    group.error = disk.error;
    return;
  }
  if (!group.error.empty()) log_.Info("group {} can be served again", Quoted(GroupText(group_key)));
  group.error.clear();

  // The settings are kept so that ScanFiles can apply them to single files later.
  group.settings = disk.settings;
  for (const auto& [name, file] : disk.files) {
    MergeFile({group_key.first, group_key.second, name}, &file, disk.settings, group, changes, dirty);
  }
  EndReleasesMissingFrom(disk.files, group_key, group, changes, dirty);
  group.revision.reset();
}

// Only live published files count: files a at version 5 and b at 7 hash "a", NUL, "5", NUL, "b",
// NUL, "7", NUL. Any change in content or settings brings a new version, so names and versions are
// enough.
std::string Store::Revision(const Group& group) {
  std::string listed;
  for (const auto& [name, release] : group.files) {
    if (release.version == 0 || release.deleted) continue;
    listed += fmt::format("{}{}{}{}", name, '\0', release.version, '\0');
  }
  return Md5Hex(listed);
}

void Store::MergeFile(const FileKey& key, const DiskFile* file, const GroupSettings& group_settings, Group& group,
                      std::vector<WatchEvent>& changes, bool& dirty) {
  // A null file means the path is gone from disk.
  if (file == nullptr) {
    const auto it = group.files.find(key.file);
    if (it == group.files.end()) return;
    Release& release = it->second;
    if (release.version == 0) {
      group.files.erase(it);  // never published: nothing to end, nothing to remember
    } else if (!release.deleted) {
      End(key, release, changes);
      dirty = true;
    }
    return;
  }
  // operator[] makes a version-0 Release for a new file; if the file then fails, it stays
  // unpublished and is erased once it disappears.
  Release& release = group.files[key.file];
  if (!file->error.empty()) {
    // The error is logged only when its text changes; the release keeps its last served content.
    if (release.error != file->error) log_.Error("cannot serve {}: {}", Quoted(key.Text()), file->error);
    release.error = file->error;
    return;
  }
  if (!release.error.empty()) log_.Info("{} can be served again", Quoted(key.Text()));
  release.error.clear();

  const auto found = group_settings.find(key.file);
  const FileSettings settings = found != group_settings.end() ? found->second : FileSettings{};
  const std::string md5 = Md5Hex(file->content);
  const std::string fingerprint = settings.Fingerprint();
  // After a restart, the same md5 and fingerprint give same == true while loaded is false, so the
  // content is read and encrypted again without a new version. A file recreated after being ended
  // is never the same, because deleted is set.
  const bool same =
      release.version > 0 && !release.deleted && release.md5 == md5 && release.settings_fingerprint == fingerprint;
  if (same && release.loaded) return;

  std::string served = file->content;
  if (settings.encrypted) {
    const crypto::AesCrypto aes;
    // A data key is made once per file and kept across content changes and restarts; making one
    // marks the state dirty so that it is saved.
    if (release.data_key.empty()) {
      auto data_key = aes.GenerateKey();
      if (!data_key.ok()) {
        release.error = "cannot make a data key: " + data_key.error().message();
        log_.Error("cannot serve {}: {}", Quoted(key.Text()), release.error);
        return;
      }
      release.data_key = std::move(data_key).value();
      dirty = true;
    }
    // The plain content is encrypted, and the md5 stays that of the plain content.
    auto cipher = aes.Encrypt(file->content, release.data_key);
    if (!cipher.ok()) {
      release.error = "cannot encrypt: " + cipher.error().message();
      log_.Error("cannot serve {}: {}", Quoted(key.Text()), release.error);
      return;
    }
    served = std::move(cipher).value();
  }
  if (same) {
    log_.Info("serving {} version={}{}", Quoted(key.Text()), release.version, settings.encrypted ? " encrypted" : "");
  } else {
    Publish(key, release, md5, fingerprint, settings.encrypted, changes);
    dirty = true;
  }
  // Served content and settings are replaced only after every step above has succeeded.
  release.served = std::move(served);
  release.settings = settings;
  release.loaded = true;
}

void Store::Publish(const FileKey& key, Release& release, const std::string& md5, const std::string& fingerprint,
                    bool encrypted, std::vector<WatchEvent>& changes) {
  release.version = NextVersion(release.version, first_version_);
  // The release name follows the version: version 42 is named "v42".
  release.name = fmt::format("v{}", release.version);
  release.md5 = md5;
  release.settings_fingerprint = fingerprint;
  release.release_time = NowUtc();
  release.deleted = false;
  log_.Info("publish {} version={} md5={}{}", Quoted(key.Text()), release.version, md5, encrypted ? " encrypted" : "");
  changes.push_back({key, release.version, release.md5, release.name, false});
}

void Store::End(const FileKey& key, Release& release, std::vector<WatchEvent>& changes) {
  // The ended release takes a version of its own: a watching client learns of
  // the deletion as a newer version, and a file created again later is newer still.
  release.version = NextVersion(release.version, first_version_);
  release.name.clear();
  release.md5.clear();
  release.release_time = NowUtc();
  release.deleted = true;
  // Clearing loaded makes a later file with the same name go through the full path in MergeFile.
  release.loaded = false;
  release.served.clear();
  release.error.clear();
  log_.Info("release ended {} version={} (file removed)", Quoted(key.Text()), release.version);
  // The event carries deleted = true with an empty md5 and name.
  changes.push_back({key, release.version, {}, {}, true});
}

std::vector<StoredRelease> Store::Snapshot() const {
  std::vector<StoredRelease> out;
  for (const auto& [group_key, group] : groups_) {
    for (const auto& [name, r] : group.files) {
      // Version-0 releases were never published, so they are not saved.
      if (r.version == 0) continue;
      out.push_back({{group_key.first, group_key.second, name},
                     r.version,
                     r.name,
                     r.md5,
                     r.release_time,
                     r.settings_fingerprint,
                     r.data_key,
                     r.deleted});
    }
  }
  return out;
}

Answered<const Store::Group*> Store::FindGroup(const std::string& ns, const std::string& group) const {
  if (!namespaces_.contains(ns)) {
    // Clearing the whole set when it is full bounds memory; names already logged may be logged
    // again afterwards.
    if (reported_unknown_.size() >= kMaxReportedUnknown) reported_unknown_.clear();
    if (reported_unknown_.insert(ns).second) log_.Warn("request for unknown namespace {}", Quoted(ns));
    return Fail(Answer{v1::NotFoundResource, fmt::format("namespace {} not found", Quoted(ns))});
  }
  const auto it = groups_.find({ns, group});
  // A removed group answers not found, even though its ended releases are still remembered.
  if (it == groups_.end() || !it->second.present) {
    return Fail(Answer{v1::NotFoundResource, fmt::format("group {} not found", Quoted(ns + "/" + group))});
  }
  if (!it->second.error.empty()) {
    return Fail(ServerError(fmt::format("group {} cannot be served: {}", Quoted(ns + "/" + group), it->second.error)));
  }
  return &it->second;
}

Answered<ServedFile> Store::Get(const FileKey& key) const {
  MutexLock lock(mu_);
  auto group = FindGroup(key.ns, key.group);
  if (!group.ok()) return Fail(group.error());
  const auto it = (*group)->files.find(key.file);
  const Release* release = it != (*group)->files.end() ? &it->second : nullptr;
  // A live file with a read error answers as a server error, not as not found.
  if (release != nullptr && !release->deleted && !release->error.empty()) {
    return Fail(ServerError(fmt::format("file {} cannot be served: {}", Quoted(key.Text()), release->error)));
  }
  // A file seen but not yet loaded, such as one known only from the state file before the first
  // scan, answers not found.
  if (release == nullptr || release->deleted || release->version == 0 || !release->loaded) {
    return Fail(Answer{v1::NotFoundResource, fmt::format("file {} not found", Quoted(key.Text()))});
  }
  ServedFile served;
  served.key = key;
  served.version = release->version;
  served.release_name = release->name;
  served.md5 = release->md5;
  served.release_time = release->release_time;
  served.content = release->served;
  served.settings = release->settings;
  // The data key is handed out only when the file is served encrypted.
  if (release->settings.encrypted) served.data_key = release->data_key;
  return served;
}

Answered<GroupListing> Store::List(const std::string& ns, const std::string& group_name) const {
  MutexLock lock(mu_);
  auto group = FindGroup(ns, group_name);
  if (!group.ok()) return Fail(group.error());
  GroupListing listing;
  // Made when first asked for after a change: a change itself costs no pass over the group.
  if (!(*group)->revision) (*group)->revision = Revision(**group);
  listing.revision = *(*group)->revision;
  for (const auto& [name, release] : (*group)->files) {
    // Files never published and without an error are skipped; a file with an error fails the whole
    // listing.
    if (release.version == 0 && release.error.empty()) continue;
    if (release.deleted) continue;
    if (!release.error.empty()) {
      // A listing without the file would make group-mode agents delete their copy.
      return Fail(ServerError(
          fmt::format("file {} cannot be served: {}", Quoted(ns + "/" + group_name + "/" + name), release.error)));
    }
    listing.files.push_back({name, release.version, release.name, release.md5, release.release_time});
  }
  return listing;
}

std::uint64_t Store::Watch(std::vector<WatchedFile> files, WatchHub::Done done) {
  std::optional<WatchEvent> hit;
  std::uint64_t id = 0;
  {
    MutexLock lock(mu_);
    for (const auto& file : files) {
      const auto group = groups_.find({file.key.ns, file.key.group});
      if (group == groups_.end()) continue;
      const auto found = group->second.files.find(file.key.file);
      if (found == group->second.files.end()) continue;
      const Release& r = found->second;
      // The first watched file already newer than the client's version answers at once, without
      // registering.
      if (r.version > 0 && IsNewerFor(file.known_version, r.version, r.deleted)) {
        hit = WatchEvent{file.key, r.version, r.md5, r.name, r.deleted};
        break;
      }
    }
    // Add takes `done` only when it registers; after Close it is left here to answer.
    if (!hit) id = hub_.Add(std::move(files), std::move(done));
  }
  if (hit) {
    done(std::move(hit));
  } else if (id == 0) {
    done(std::nullopt);
  }
  return id;
}

Answered<ServedFile> Store::Write(const FileKey& key, std::string_view content, WriteMode mode) {
  // Checked before writing: a file the store would refuse to serve must not replace one it serves.
  if (content.size() > kMaxFileBytes) {
    log_.Warn("refused to write {}: {} bytes, more than the {} a file may have", Quoted(key.Text()), content.size(),
              kMaxFileBytes);
    return Fail(Answer{v1::InvalidConfigFileContentLength,
                       fmt::format("file {} is larger than {} bytes", Quoted(key.Text()), kMaxFileBytes)});
  }
  // "conf/db.ini" under Prod/app gives the components Prod, app, conf and db.ini.
  std::vector<std::string> components{key.ns, key.group};
  for (auto& part : SplitAll(key.file, '/')) components.push_back(std::move(part));
  const bool create = mode == WriteMode::kCreate;
  if (auto st = WriteUnderRoot(root_, components, content, mode); !st.ok()) {
    const WriteFailure& failure = st.error();
    switch (failure.kind) {
      case WriteFailure::kExists:
        return Fail(Answer{v1::ExistedResource, fmt::format("file {} already exists", Quoted(key.Text()))});
      case WriteFailure::kMissing:
        return Fail(Answer{v1::NotFoundResource, fmt::format("file {} does not exist", Quoted(key.Text()))});
      case WriteFailure::kNotAllowed:
        log_.Warn("refused to write {}: {}", Quoted(key.Text()), failure.message);
        return Fail(Answer{v1::InvalidConfigFileName,
                           fmt::format("file {} cannot be written: a path step is a symbolic link or not a directory",
                                       Quoted(key.Text()))});
      case WriteFailure::kIo:
        log_.Error("cannot write {}: {}", Quoted(key.Text()), failure.message);
        return Fail(ServerError(fmt::format("file {} cannot be written", Quoted(key.Text()))));
    }
  }
  log_.Info("{} {} through the configuration service", create ? "created" : "updated", Quoted(key.Text()));
  // A file in a sub-directory may have made directories a whole scan must watch.
  if (key.file.find('/') == std::string::npos) {
    ScanFiles({root_ + "/" + key.Text()});
  } else {
    Scan();
  }
  // Answers with what the store serves after the scan, including the version it assigned.
  return Get(key);
}

}  // namespace corvane::devcentre
