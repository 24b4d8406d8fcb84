#include "agent/subscribe/group_mirrors.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "agent/logger/logger.h"
#include "agent/model/echo_text.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/drift_repair.h"
#include "agent/subscribe/failure_cause.h"
#include "agent/subscribe/mirror_slot.h"
#include "agent/subscribe/noted_write.h"
#include "common/executor.h"
#include "corvane/api.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::subscribe {
namespace {

// File name -> the listed version whose content the file's check refused. Such
// a release is not written again, by a retry or by a change of another file of
// the group; the file's next release is.
using RefusedReleases = std::map<std::string, std::uint64_t>;

bool SameOnDisk(const model::FileConfigModel& before, const model::FileConfigModel& now) {
  return before.Content == now.Content && before.Persistent.Path == now.Persistent.Path &&
         before.Persistent.Encoding == now.Persistent.Encoding && before.Persistent.PostCmd == now.Persistent.PostCmd;
}

// What the previous run or pass left: its snapshot, and whether it can be
// trusted to say which files were written (a missing snapshot at start-up
// means none were; an unreadable one means nothing is known).
struct Previous {
  persistence::GroupSnapshot files;
  bool known = false;
};

Previous ReadPrevious(const GetConfigGroupRequest& group, Pass pass) {
  struct stat st {};
  const std::string path = persistence::GroupSnapshotPath(group.Namespace, group.FileGroup);
  if (pass == Pass::kStartUp && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {{}, true};
  auto snapshot = persistence::GetOldGroupSnapshot(group.Namespace, group.FileGroup);
  if (!snapshot) return {};
  return {std::move(*snapshot), true};
}

bool NamesStayInside(const SimpleConfigFile& entry) {
  if (model::IsContainedName(entry.Namespace) && model::IsContainedName(entry.FileGroup) &&
      model::IsContainedName(entry.FileName)) {
    return true;
  }
  logger::Errorf("group file {}#{}#{} skipped: a name must not start with \"/\" or contain \"..\"",
                 model::EchoText(entry.Namespace), model::EchoText(entry.FileGroup), model::EchoText(entry.FileName));
  return false;
}

// Brings one group's local files in line with its file list: files are
// written (at start-up all, later only those that changed), files that left
// the group are deleted, and the snapshot is replaced. `list_known` is false
// when the centre gave no list; nothing is deleted then. Returns false when a
// file could not be fetched or written and the pass should be run again.
bool SyncGroup(MirrorState& state, persistence::LocalRules& rules, const GetConfigGroupRequest& group,
               ConfigSource& files, const SimpleConfigFileList& listed, bool list_known, Pass pass,
               RefusedReleases& refused) {
  Previous previous = ReadPrevious(group, pass);
  persistence::GroupSnapshot current;
  bool complete = true;
  for (const auto& entry : listed) {
    if (pass == Pass::kStartUp) {
      logger::Infof("file is {}", entry->FileName);
    } else {
      logger::Infof("ns: {}, group: {}, fileName: {}\n\n", entry->Namespace, entry->FileGroup, entry->FileName);
    }
    if (!NamesStayInside(*entry)) continue;
    if (const auto it = refused.find(entry->FileName);
        it != refused.end() && entry->Version != 0 && it->second == entry->Version) {
      if (auto before = previous.files.extract(entry->FileName)) current.insert(std::move(before));
      continue;
    }
    // Unsubscribed: a fresh pull of the current release. A subscribed object is
    // only as fresh as long polling has made it, and the group may announce a
    // release before long polling has seen it; the change would then be
    // judged "unchanged" and never reach the disk.
    auto file = files.FetchConfigFile({.Namespace = entry->Namespace,
                                       .FileGroup = entry->FileGroup,
                                       .FileName = entry->FileName,
                                       .Subscribe = false,
                                       .Mode = AgentMode});
    auto before = previous.files.extract(entry->FileName);
    // A failed fetch or write is no reason to delete: the local copy and its record stay.
    auto keep_before = [&] {
      complete = false;
      if (before) current.insert(std::move(before));
    };
    const std::string key = entry->Namespace + "#" + entry->FileGroup + "#" + entry->FileName;
    if (!file.ok()) {
      state.RecordFailure(key, "fetch", file.error()->Error());
      if (pass == Pass::kStartUp) {
        logger::ErrorfWithErr(file.error(), "fail to get init config by group.");
      } else {
        logger::ErrorfWithErr(file.error(), "fail to get config by group.");
      }
      keep_before();
      continue;
    }
    model::FileConfigModel record = RecordOf(entry->Namespace, entry->FileGroup, entry->FileName, **file);
    if ((*file)->GetReleaseState() != ReleaseState::kReleased) {
      // Listed but not fetched (the centre unreachable, or the release ended since the listing).
      const std::string failure = DescribeFetchFailure((*file)->GetLastFetchFailure());
      LogFetchFailure(record, failure);
      if ((*file)->GetReleaseState() == ReleaseState::kNotReleased) {
        state.RecordNotReleased(key);
      } else {
        state.RecordFailure(key, "fetch", failure);
      }
      keep_before();
      continue;
    }
    if (pass == Pass::kChange && before && SameOnDisk(before.mapped(), record)) {
      record.FileMd5 = before.mapped().FileMd5;
      state.RecordUnchanged(key, {.path = model::LocalPath(record), .version = entry->Version, .md5 = record.FileMd5});
      current[record.FileName] = std::move(record);
      continue;
    }
    LogPersistence(pass == Pass::kStartUp ? "group file," : "group file changed,", record);
    record.Version = entry->Version;
    const persistence::WriteOutcome outcome = WriteNoted(state, rules, record);
    if (outcome == persistence::WriteOutcome::kWritten) {
      refused.erase(record.FileName);
      current[record.FileName] = std::move(record);
    } else if (outcome == persistence::WriteOutcome::kRejected) {
      refused[record.FileName] = entry->Version;
      if (before) current.insert(std::move(before));
    } else {
      keep_before();
    }
  }
  if (previous.known && list_known) {
    for (const auto& [name, gone] : previous.files) {
      if (model::IsContainedName(gone.FileName)) persistence::RemoveReleasedFile(rules, model::LocalPath(gone));
      state.Forget(KeyText(gone));
    }
  } else {
    // Which files left is unknown: remember them for a later pass.
    current.merge(previous.files);
  }
  persistence::ModifyGroupSnapshot(current, group.Namespace, group.FileGroup);
  return complete;
}

}  // namespace

// One mirrored group. Its change callback is registered before the first
// pass writes the group, so that no change can slip between the two; changes
// that arrive during the pass wait for it and are applied right after. A pass
// that could not fetch or write every file runs again after a growing pause,
// unless a newer change has run meanwhile; a release the file's check refused
// does not count as unwritten and stays out of later passes.
class GroupMirror : public std::enable_shared_from_this<GroupMirror> {
 public:
  GroupMirror(MirrorState& state, persistence::LocalRules& rules, GetConfigGroupRequest request, ConfigSource& files,
              BackOffOptions retry)
      : state_(state), rules_(rules), request_(std::move(request)), files_(files), retry_(retry, BackOff::NoJitter()) {}

  // Nothing of this group runs once this returns: a pass under way ends first.
  void Stop() EXCLUDES(mu_) {
    retries_.Close();
    MutexLock lock(mu_);
    stopped_ = true;
  }

  // Writes the group's drifted local copies again from its snapshot, between passes.
  void Repair() EXCLUDES(mu_) {
    (void)retries_.Post([self = shared_from_this()] {
      MutexLock lock(self->mu_);
      if (self->stopped_ || !self->first_pass_done_) return;
      self->RepairLocked();
    });
  }

  void OnChange(const ConfigGroupChangeEvent& event) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopped_) return;
    if (!first_pass_done_) {
      pending_ = event.After;
      return;
    }
    RunLocked(event.After, /*list_known=*/true, Pass::kChange, /*retrying=*/false);
  }

  // Runs without the lock, so that changes arriving meanwhile only wait as `pending_`.
  void FirstPass(const ConfigGroupFiles& listed, Pass pass) EXCLUDES(mu_) {
    RefusedReleases refused;
    const bool complete = SyncGroup(state_, rules_, request_, files_, listed.Files, listed.Found, pass, refused);
    MutexLock lock(mu_);
    if (stopped_) return;
    refused_.merge(refused);
    first_pass_done_ = true;
    ++generation_;
    if (pending_) {
      SimpleConfigFileList after = std::move(*pending_);
      pending_.reset();
      RunLocked(after, /*list_known=*/true, Pass::kChange, /*retrying=*/false);
    } else if (!complete) {
      RetryLaterLocked(listed.Files, listed.Found);
    }
  }

 private:
  void RepairLocked() REQUIRES(mu_) {
    struct stat st {};
    if (::stat(persistence::GroupSnapshotPath(request_.Namespace, request_.FileGroup).c_str(), &st) != 0) return;
    auto snapshot = persistence::GetOldGroupSnapshot(request_.Namespace, request_.FileGroup);
    if (!snapshot) return;
    bool changed = false;
    for (auto& [name, record] : *snapshot) {
      if (!model::IsContainedName(record.FileName)) continue;
      const auto drift = FindDrift(record);
      if (!drift) continue;
      model::FileConfigModel rewrite = record;
      if (RepairDrift(state_, rules_, rewrite, *drift, {})) {
        record.FileMd5 = rewrite.FileMd5;
        changed = true;
      }
    }
    if (changed) persistence::ModifyGroupSnapshot(*snapshot, request_.Namespace, request_.FileGroup);
  }

  void RunLocked(const SimpleConfigFileList& listed, bool list_known, Pass pass, bool retrying) REQUIRES(mu_) {
    if (!retrying) {
      ++generation_;
      retry_.Reset();
    }
    if (!SyncGroup(state_, rules_, request_, files_, listed, list_known, pass, refused_))
      RetryLaterLocked(listed, list_known);
  }

  void RetryLaterLocked(const SimpleConfigFileList& listed, bool list_known) REQUIRES(mu_) {
    const auto delay = retry_.Next();
    logger::Warnf("group {}#{}: not every file landed; trying again in {} ms", request_.Namespace, request_.FileGroup,
                  delay.count());
    // Once the group has been written, a retry compares with its snapshot like any change.
    (void)retries_.After(delay, [self = shared_from_this(), generation = generation_, listed, list_known] {
      MutexLock lock(self->mu_);
      if (!self->stopped_ && generation == self->generation_)
        self->RunLocked(listed, list_known, Pass::kChange, /*retrying=*/true);
    });
  }

  MirrorState& state_;
  persistence::LocalRules& rules_;
  const GetConfigGroupRequest request_;
  ConfigSource& files_;  // the group's own source: its files come from the same client context
  TaskGroup retries_;
  BackOff retry_ GUARDED_BY(mu_);
  Mutex mu_;  // one pass at a time: the first pass, then each change or retry in order
  bool stopped_ GUARDED_BY(mu_) = false;
  bool first_pass_done_ GUARDED_BY(mu_) = false;
  std::optional<SimpleConfigFileList> pending_ GUARDED_BY(mu_);  // the latest list seen during the first pass
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  RefusedReleases refused_ GUARDED_BY(mu_);
};

struct GroupMirrors::Binding {
  std::shared_ptr<ConfigFileGroup> object;
  ConfigFileListenerId listener = 0;
  std::shared_ptr<MirrorSlot<GroupMirror>> slot = std::make_shared<MirrorSlot<GroupMirror>>();
};

GroupMirrors::GroupMirrors(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry)
    : state_(state), rules_(rules), retry_(retry) {}

GroupMirrors::~GroupMirrors() { Stop(); }

void GroupMirrors::Bind(ConfigSource* source) {
  if (source == source_) return;
  source_ = source;
  mirrors_.DetachAll();
  mirrors_.bindings.clear();
}

void GroupMirrors::Follow(const std::vector<model::GroupKey>& keys, Pass pass) {
  if (source_ == nullptr) return;
  for (const auto& key : keys) {
    if (mirrors_.followed.count(key) > 0) continue;
    const GetConfigGroupRequest request{
        .Namespace = key.Namespace, .FileGroup = key.Group, .Subscribe = true, .Mode = AgentMode};
    auto& binding = mirrors_.bindings[key];
    if (!binding) binding = std::make_shared<Binding>();
    if (!binding->object) {
      auto group = source_->FetchConfigGroup(request);
      if (!group.ok()) {
        logger::ErrorfWithErr(group.error(), "fail to get init config group.");
        mirrors_.bindings.erase(key);
        continue;
      }
      binding->object = std::move(group).value();
      // Registered before the first pass writes the group, so that no change slips between the two.
      binding->listener = binding->object->AddRemovableChangeListener(
          [slot = std::weak_ptr(binding->slot)](const ConfigGroupChangeEvent& event) {
            if (auto alive = slot.lock()) {
              if (auto mirror = alive->Get()) mirror->OnChange(event);
            }
          });
    }
    auto mirror = std::make_shared<GroupMirror>(state_, rules_, request, *source_, retry_);
    mirrors_.followed[key] = mirror;
    binding->slot->Set(mirror);
    mirror->FirstPass(binding->object->GetFiles(), pass);
  }
}

void GroupMirrors::Unfollow(const std::vector<model::GroupKey>& keys) {
  mirrors_.Unfollow(keys);
  for (const auto& key : keys) {
    state_.ForgetGroup(key.Text());
    // The library stops listing the group too; listed again, it is fetched afresh.
    auto it = mirrors_.bindings.find(key);
    if (it == mirrors_.bindings.end() || !it->second->object) continue;
    if (it->second->object->RemoveChangeListener(it->second->listener)) mirrors_.bindings.erase(it);
  }
}

void GroupMirrors::Refollow() {
  std::vector<model::GroupKey> keys = Followed();
  Unfollow(keys);
  Follow(keys, Pass::kChange);
}

void GroupMirrors::Stop() {
  Unfollow(Followed());
  mirrors_.DetachAll();
}

void GroupMirrors::Repair() {
  for (const auto& [key, mirror] : mirrors_.followed) mirror->Repair();
}

std::vector<model::GroupKey> GroupMirrors::Followed() const { return mirrors_.Keys(); }

}  // namespace corvane::agent::subscribe
