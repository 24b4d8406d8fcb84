#include "agent/subscribe/group_mirrors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/logger/logger.h"
#include "agent/model/echo_text.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/async_fetch.h"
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

Previous ReadPrevious(const persistence::DataDir& data, const GetConfigGroupRequest& group, Pass pass) {
  struct stat st {};
  const std::string path = persistence::GroupSnapshotPath(data, group.Namespace, group.FileGroup);
  if (pass == Pass::kStartUp && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {{}, true};
  auto snapshot = persistence::GetOldGroupSnapshot(data, group.Namespace, group.FileGroup);
  if (!snapshot) return {};
  return {std::move(*snapshot), true};
}

bool NamesStayInside(logger::Logger& log, const SimpleConfigFile& entry) {
  if (model::IsContainedName(entry.Namespace) && model::IsContainedName(entry.FileGroup) &&
      model::IsContainedName(entry.FileName)) {
    return true;
  }
  log.Errorf("group file {}#{}#{} skipped: a name must not start with \"/\" or contain \"..\"",
             model::EchoText(entry.Namespace), model::EchoText(entry.FileGroup), model::EchoText(entry.FileName));
  return false;
}

// The end of one write, filled in by WriteRecordAsync's `done`.
struct WriteEnd {
  std::optional<persistence::WriteOutcome> outcome;
  model::FileConfigModel record;
  std::string cause;
};

// Where the rest of a checked write goes once its check has ended: the file's
// name, the write's token, the box its end is told in, and the rest itself.
using PostRest = std::function<void(std::string name, std::uint64_t token, std::shared_ptr<WriteEnd> end,
                                    std::function<void()> rest)>;

// The group's writes whose checks still run, by file name. A file has at most
// one: a newer release asked for meanwhile waits as `next` and goes when the
// write ends, so a file's releases land in order and no older one lands last.
class GroupWrites {
 public:
  struct Write {
    model::FileConfigModel record;  // as it goes to disk
    std::uint64_t token = 0;
    bool repair = false;                              // restores a copy changed on this host
    std::optional<model::FileConfigModel> next = {};  // the latest release listed while it ran
  };

  // Starts writing `record`. Returns the outcome when the write is over at
  // once (no check; `record` then carries its MD5); nothing while its check runs.
  std::optional<persistence::WriteOutcome> Start(MirrorState& state, persistence::LocalRules& rules,
                                                 model::FileConfigModel& record, bool repair, const PostRest& post) {
    const std::string name = record.FileName;
    const std::uint64_t token = ++next_token_;
    auto end = std::make_shared<WriteEnd>();
    // The version on disk before this write names the backup of the replaced file.
    record.ReplacedVersion = state.VersionOf(KeyText(record));
    persistence::WriteRecordAsync(
        rules, record,
        [post, name, token, end](std::function<void()> rest) { post(name, token, end, std::move(rest)); },
        [end](persistence::WriteOutcome outcome, model::FileConfigModel written, std::string cause) {
          end->outcome = outcome;
          end->record = std::move(written);
          end->cause = std::move(cause);
        });
    // Told at once, or only once the rest has run where the group's work runs: never behind our back.
    if (end->outcome) {
      NoteWriteOutcome(rules.data(), state, end->record, *end->outcome, std::move(end->cause));
      record = std::move(end->record);
      return end->outcome;
    }
    writes_[name] = Write{.record = record, .token = token, .repair = repair};
    return std::nullopt;
  }

  Write* Find(const std::string& name) {
    auto it = writes_.find(name);
    return it == writes_.end() ? nullptr : &it->second;
  }
  // The write `token` of `name`, taken out; nothing when it was dropped meanwhile.
  std::optional<Write> Take(const std::string& name, std::uint64_t token) {
    auto it = writes_.find(name);
    if (it == writes_.end() || it->second.token != token) return std::nullopt;
    Write write = std::move(it->second);
    writes_.erase(it);
    return write;
  }
  // Drops the writes of files that left the group: their rest, when it comes, is not run.
  void DropAllBut(const std::set<std::string>& listed) {
    std::erase_if(writes_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
  }
  void Merge(GroupWrites&& other) {
    writes_.merge(other.writes_);
    next_token_ = std::max(next_token_, other.next_token_);
  }

 private:
  std::map<std::string, Write> writes_;
  std::uint64_t next_token_ = 0;
};

// Brings one group's local files in line with its file list: files are
// written (at start-up all, later only those that changed), files that left
// the group are deleted, and the snapshot is replaced. `list_known` is false
// when the centre gave no list; nothing is deleted then. Returns false when a
// file could not be fetched or written and the pass should be run again.
//
// A file whose check runs does not hold the pass: the snapshot keeps its
// previous entry (the local copy is still that one) and the write's end
// updates it later (see GroupMirror::WriteEndedLocked).
bool SyncGroup(MirrorState& state, persistence::LocalRules& rules, const GetConfigGroupRequest& group,
               const FetchedFiles& fetched, const SimpleConfigFileList& listed, bool list_known, Pass pass,
               RefusedReleases& refused, GroupWrites& writes, const PostRest& post) {
  logger::Logger& log = rules.log();
  Previous previous = ReadPrevious(rules.data(), group, pass);
  persistence::GroupSnapshot current;
  std::set<std::string> names;
  bool complete = true;
  for (const auto& entry : listed) {
    names.insert(entry->FileName);
    if (pass == Pass::kStartUp) {
      log.Infof("file is {}", entry->FileName);
    } else {
      log.Infof("ns: {}, group: {}, fileName: {}\n\n", entry->Namespace, entry->FileGroup, entry->FileName);
    }
    if (!NamesStayInside(log, *entry)) continue;
    if (const auto it = refused.find(entry->FileName);
        it != refused.end() && entry->Version != 0 && it->second == entry->Version) {
      if (auto before = previous.files.extract(entry->FileName)) current.insert(std::move(before));
      continue;
    }
    // Fetched before the pass (FetchListed): unsubscribed, a fresh pull of the
    // current release. A subscribed object is only as fresh as long polling
    // has made it, and the group may announce a release before long polling
    // has seen it; the change would then be judged "unchanged" and never reach the disk.
    const auto found = fetched.find(entry->FileName);
    const FetchedFile file =
        found != fetched.end()
            ? found->second
            : FetchedFile(Fail(NewSDKError(ErrCodeInternalError, nullptr, "{} was not fetched", entry->FileName)));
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
        log.ErrorfWithErr(file.error(), "fail to get init config by group.");
      } else {
        log.ErrorfWithErr(file.error(), "fail to get config by group.");
      }
      keep_before();
      continue;
    }
    model::FileConfigModel record = RecordOf(entry->Namespace, entry->FileGroup, entry->FileName, **file);
    if ((*file)->GetReleaseState() != ReleaseState::kReleased) {
      // Listed but not fetched (the centre unreachable, or the release ended since the listing).
      const std::string failure = DescribeFetchFailure((*file)->GetLastFetchFailure());
      LogFetchFailure(log, record, failure);
      if ((*file)->GetReleaseState() == ReleaseState::kNotReleased) {
        state.RecordNotReleased(key);
      } else {
        state.RecordFailure(key, "fetch", failure);
      }
      keep_before();
      continue;
    }
    if (GroupWrites::Write* running = writes.Find(record.FileName)) {
      // Its check still runs: the same release is not written twice, a newer one follows it.
      if (SameOnDisk(running->record, record)) {
        running->next.reset();
      } else {
        record.Version = entry->Version;
        running->next = std::move(record);
      }
      if (before) current.insert(std::move(before));
      continue;
    }
    if (pass == Pass::kChange && before && SameOnDisk(before.mapped(), record)) {
      record.FileMd5 = before.mapped().FileMd5;
      state.RecordUnchanged(key, {.path = model::LocalPath(record), .version = entry->Version, .md5 = record.FileMd5});
      current[record.FileName] = std::move(record);
      continue;
    }
    LogPersistence(log, pass == Pass::kStartUp ? "group file," : "group file changed,", record);
    record.Version = entry->Version;
    const std::optional<persistence::WriteOutcome> outcome = writes.Start(state, rules, record, /*repair=*/false, post);
    if (!outcome) {
      if (before) current.insert(std::move(before));
    } else if (outcome == persistence::WriteOutcome::kWritten) {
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
    writes.DropAllBut(names);
    for (const auto& [name, gone] : previous.files) {
      if (model::IsContainedName(gone.FileName)) persistence::RemoveReleasedFile(rules, model::LocalPath(gone));
      state.Forget(KeyText(gone));
    }
  } else {
    // Which files left is unknown: remember them for a later pass.
    current.merge(previous.files);
  }
  persistence::ModifyGroupSnapshot(rules.data(), current, group.Namespace, group.FileGroup);
  return complete;
}

}  // namespace

// One mirrored group. Its change callback is registered before the first
// pass writes the group, so that no change can slip between the two; changes
// that arrive during the pass wait for it and are applied right after. A pass
// that could not fetch or write every file runs again after a growing pause,
// unless a newer change has run meanwhile; a release the file's check refused
// does not count as unwritten and stays out of later passes.
//
// A file's check never holds the group: the pass moves on to the other files
// while it runs, and the write ends (lands, is refused or fails) on the
// group's task queue when the check has ended, in turn with the passes.
class GroupMirror : public std::enable_shared_from_this<GroupMirror> {
 public:
  GroupMirror(MirrorState& state, persistence::LocalRules& rules, GetConfigGroupRequest request, ConfigSource& files,
              BackOffOptions retry)
      : state_(state),
        rules_(rules),
        log_(rules.log()),
        request_(std::move(request)),
        files_(files),
        retry_(retry, BackOff::NoJitter()) {}

  // Nothing of this group runs once this returns: a pass under way ends first.
  // Writes whose checks still run are dropped with their staged files.
  void Stop() EXCLUDES(mu_) {
    retries_.Close();
    MutexLock lock(mu_);
    stopped_ = true;
    held_.clear();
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

  // Starts the first pass's pulls, so that the pulls of every followed group
  // are under way together; FirstPass waits for them.
  void StartFirstPass(const ConfigGroupFiles& listed) EXCLUDES(mu_) {
    auto first = std::make_shared<FirstFetch>();
    {
      MutexLock lock(mu_);
      first_fetch_ = first;
    }
    FetchListed(files_, listed.Files, [first](std::shared_ptr<FetchedFiles> fetched) {
      MutexLock lock(first->mu);
      first->files = std::move(fetched);
      first->arrived.notify_all();
    });
  }

  // Runs on the caller (the mirrors' owner) without the lock, so that changes
  // arriving meanwhile only wait as `pending_`; checked writes that end
  // meanwhile wait in `held_`.
  void FirstPass(const ConfigGroupFiles& listed, Pass pass) EXCLUDES(mu_) {
    std::shared_ptr<FirstFetch> first;
    {
      MutexLock lock(mu_);
      first = std::move(first_fetch_);
    }
    std::shared_ptr<FetchedFiles> fetched;
    if (first) {
      MutexLock lock(first->mu);
      lock.Wait(first->arrived, [&]() REQUIRES(first->mu) { return first->files != nullptr; });
      fetched = first->files;
    } else {
      fetched = FetchListedAndWait(files_, listed.Files);
    }
    RefusedReleases refused;
    GroupWrites writes;
    const bool complete =
        SyncGroup(state_, rules_, request_, *fetched, listed.Files, listed.Found, pass, refused, writes, PostRestFn());
    MutexLock lock(mu_);
    if (stopped_) return;
    refused_.merge(refused);
    writes_.Merge(std::move(writes));
    first_pass_done_ = true;
    last_listed_ = listed.Files;
    last_list_known_ = listed.Found;
    ++generation_;
    for (auto& held : std::exchange(held_, {})) ResumeLocked(held);
    if (pending_) {
      SimpleConfigFileList after = std::move(*pending_);
      pending_.reset();
      RunLocked(after, /*list_known=*/true, Pass::kChange, /*retrying=*/false);
    } else if (!complete) {
      RetryLaterLocked(listed.Files, listed.Found);
    }
  }

 private:
  // The first pass's pulls, started before the pass runs.
  struct FirstFetch {
    Mutex mu;
    std::condition_variable arrived;
    std::shared_ptr<FetchedFiles> files GUARDED_BY(mu);
  };

  // A checked write whose check has ended, with the rest of the write.
  struct HeldEnd {
    std::string name;
    std::uint64_t token;
    std::shared_ptr<WriteEnd> end;
    std::function<void()> rest;
  };

  // Called from the command reaper's thread: only queues.
  PostRest PostRestFn() {
    return [weak = weak_from_this()](std::string name, std::uint64_t token, std::shared_ptr<WriteEnd> end,
                                     std::function<void()> rest) {
      auto self = weak.lock();
      if (!self) return;  // the rest is dropped: its staged file goes with it
      (void)self->retries_.Post(
          [self, name = std::move(name), token, end = std::move(end), rest = std::move(rest)]() mutable {
            MutexLock lock(self->mu_);
            if (self->stopped_) return;
            HeldEnd held{std::move(name), token, std::move(end), std::move(rest)};
            if (!self->first_pass_done_) {
              self->held_.push_back(std::move(held));
              return;
            }
            self->ResumeLocked(held);
          });
    };
  }

  // Runs the rest of a checked write unless the file left the group or a
  // newer pass dropped it meanwhile, and takes its end into account.
  void ResumeLocked(HeldEnd& held) REQUIRES(mu_) {
    std::optional<GroupWrites::Write> write = writes_.Take(held.name, held.token);
    if (!write) return;
    std::exchange(held.rest, nullptr)();
    WriteEnd& end = *held.end;
    if (!end.outcome) return;  // cannot happen: the rest always tells its end
    NoteWriteOutcome(rules_.data(), state_, end.record, *end.outcome, std::move(end.cause));
    WriteEndedLocked(held.name, *write, *end.outcome, end.record);
  }

  // What a write that ended after its pass leaves: the snapshot entry of a
  // file that landed, the refusal of a release its check refused, a retry of
  // a write that failed; then the release asked for meanwhile goes.
  void WriteEndedLocked(const std::string& name, GroupWrites::Write& write, persistence::WriteOutcome outcome,
                        const model::FileConfigModel& written) REQUIRES(mu_) {
    switch (outcome) {
      case persistence::WriteOutcome::kWritten:
        if (write.repair) {
          state_.NoteRepair();
        } else {
          refused_.erase(name);
        }
        SetSnapshotEntryLocked(written, write.repair);
        break;
      case persistence::WriteOutcome::kRejected:
        if (!write.repair) refused_[name] = write.record.Version;
        break;
      case persistence::WriteOutcome::kFailed:
        if (!write.next && retry_armed_ != generation_) RetryLaterLocked(last_listed_, last_list_known_);
        break;
    }
    if (!write.next) return;
    model::FileConfigModel next = std::move(*write.next);
    LogPersistence(log_, "group file changed,", next);
    GroupWrites::Write started{.record = next, .token = 0, .repair = false};
    if (auto ended = writes_.Start(state_, rules_, next, /*repair=*/false, PostRestFn())) {
      WriteEndedLocked(name, started, *ended, next);
    }
  }

  // Puts a file that landed after its pass into the group's snapshot.
  void SetSnapshotEntryLocked(const model::FileConfigModel& written, bool repair) REQUIRES(mu_) {
    auto snapshot = persistence::GetOldGroupSnapshot(rules_.data(), request_.Namespace, request_.FileGroup);
    // Unreadable: the next pass counts every file as new anyway; this one is known.
    persistence::GroupSnapshot files = snapshot ? std::move(*snapshot) : persistence::GroupSnapshot{};
    auto& entry = files[written.FileName];
    if (repair && !entry.FileName.empty()) {
      entry.FileMd5 = written.FileMd5;  // the release stays as the snapshot had it
    } else {
      entry = written;
    }
    persistence::ModifyGroupSnapshot(rules_.data(), files, request_.Namespace, request_.FileGroup);
  }

  void RepairLocked() REQUIRES(mu_) {
    struct stat st {};
    if (::stat(persistence::GroupSnapshotPath(rules_.data(), request_.Namespace, request_.FileGroup).c_str(), &st) != 0)
      return;
    auto snapshot = persistence::GetOldGroupSnapshot(rules_.data(), request_.Namespace, request_.FileGroup);
    if (!snapshot) return;
    for (auto& [name, record] : *snapshot) {
      if (!model::IsContainedName(record.FileName)) continue;
      if (writes_.Find(record.FileName) != nullptr) continue;  // a write of it is under way
      const auto drift = FindDrift(record);
      if (!drift) continue;
      model::FileConfigModel rewrite = record;
      PrepareRepair(log_, state_, rewrite, *drift);
      GroupWrites::Write started{.record = rewrite, .token = 0, .repair = true};
      if (auto ended = writes_.Start(state_, rules_, rewrite, /*repair=*/true, PostRestFn())) {
        WriteEndedLocked(rewrite.FileName, started, *ended, rewrite);
      }
    }
  }

  void RunLocked(const SimpleConfigFileList& listed, bool list_known, Pass pass, bool retrying) REQUIRES(mu_) {
    if (!retrying) {
      ++generation_;
      retry_.Reset();
    }
    last_listed_ = listed;
    last_list_known_ = list_known;
    // The pulls hold no thread: the pass goes on in the group's turn once the
    // last file has answered, unless a newer change has begun a pass of its own.
    FetchListed(files_, listed,
                [weak = weak_from_this(), generation = generation_, listed, list_known,
                 pass](std::shared_ptr<FetchedFiles> fetched) {
                  auto self = weak.lock();
                  if (!self) return;
                  (void)self->retries_.Post([self, generation, listed, list_known, pass, fetched] {
                    MutexLock lock(self->mu_);
                    if (self->stopped_ || generation != self->generation_) return;
                    if (!SyncGroup(self->state_, self->rules_, self->request_, *fetched, listed, list_known, pass,
                                   self->refused_, self->writes_, self->PostRestFn())) {
                      self->RetryLaterLocked(listed, list_known);
                    }
                  });
                });
  }

  void RetryLaterLocked(const SimpleConfigFileList& listed, bool list_known) REQUIRES(mu_) {
    const auto delay = retry_.Next();
    log_.Warnf("group {}#{}: not every file landed; trying again in {} ms", request_.Namespace, request_.FileGroup,
               delay.count());
    retry_armed_ = generation_;
    // Once the group has been written, a retry compares with its snapshot like any change.
    (void)retries_.After(delay, [self = shared_from_this(), generation = generation_, listed, list_known] {
      MutexLock lock(self->mu_);
      self->retry_armed_ = 0;
      if (!self->stopped_ && generation == self->generation_)
        self->RunLocked(listed, list_known, Pass::kChange, /*retrying=*/true);
    });
  }

  MirrorState& state_;
  persistence::LocalRules& rules_;
  logger::Logger& log_;  // the rules' log
  const GetConfigGroupRequest request_;
  ConfigSource& files_;  // the group's own source: its files come from the same client context
  TaskGroup retries_;
  BackOff retry_ GUARDED_BY(mu_);
  Mutex mu_;  // one pass at a time: the first pass, then each change, retry or write's end in order
  bool stopped_ GUARDED_BY(mu_) = false;
  bool first_pass_done_ GUARDED_BY(mu_) = false;
  std::optional<SimpleConfigFileList> pending_ GUARDED_BY(mu_);  // the latest list seen during the first pass
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::uint64_t retry_armed_ GUARDED_BY(mu_) = 0;  // the generation a retry is armed for
  RefusedReleases refused_ GUARDED_BY(mu_);
  GroupWrites writes_ GUARDED_BY(mu_);
  // The list the latest pass worked from: a write that fails after its pass runs it again.
  SimpleConfigFileList last_listed_ GUARDED_BY(mu_);
  bool last_list_known_ GUARDED_BY(mu_) = false;
  std::vector<HeldEnd> held_ GUARDED_BY(mu_);  // checked writes that ended during the first pass
  std::shared_ptr<FirstFetch> first_fetch_ GUARDED_BY(mu_);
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
  std::vector<std::pair<std::shared_ptr<GroupMirror>, ConfigGroupFiles>> first_passes;
  for (const auto& key : keys) {
    if (mirrors_.followed.count(key) > 0) continue;
    const GetConfigGroupRequest request{
        .Namespace = key.Namespace, .FileGroup = key.Group, .Subscribe = true, .Mode = AgentMode};
    auto& binding = mirrors_.bindings[key];
    if (!binding) binding = std::make_shared<Binding>();
    if (!binding->object) {
      auto group = source_->FetchConfigGroup(request);
      if (!group.ok()) {
        rules_.log().ErrorfWithErr(group.error(), "fail to get init config group.");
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
    ConfigGroupFiles listed = binding->object->GetFiles();
    mirror->StartFirstPass(listed);
    first_passes.emplace_back(std::move(mirror), std::move(listed));
  }
  // Every group's pulls are under way by now; the passes write in list order as they come.
  for (auto& [mirror, listed] : first_passes) mirror->FirstPass(listed, pass);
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
