#include "agent/subscribe/file_mirrors.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/gbk.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/drift_repair.h"
#include "agent/subscribe/failure_cause.h"
#include "agent/subscribe/mirror_slot.h"
#include "agent/subscribe/noted_write.h"
#include "common/executor.h"

namespace corvane::agent::subscribe {
namespace {

// Deletes the local copy a file snapshot names, and the snapshot. Without a
// snapshot there is nothing this installation wrote; an unreadable one says
// nothing about the local copy, so both stay for an operator to look at.
void DeleteLocalCopy(persistence::LocalRules& rules, const model::FileConfigModel& file, int change_type) {
  logger::Logger& log = rules.log();
  const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(log, file);
  if (old.state == persistence::FileSnapshotRead::kUnreadable) {
    log.Errorf("the release of {}#{}#{} is gone but its file snapshot cannot be read; the local copy is kept",
               file.Namespace, file.Group, file.FileName);
    return;
  }
  if (old.state == persistence::FileSnapshotRead::kMissing || old.record.Persistent.Path.empty()) return;
  log.Infof("received change event by channel,changeType is {}, delete local file, ns: {}, group {}, fileName: {}",
            change_type, file.Namespace, file.Group, file.FileName);
  persistence::RemoveReleasedFile(rules, model::LocalPath(old.record));
  persistence::RemoveFileSnapshot(log, file);
}

}  // namespace

bool UnchangedOnDisk(logger::Logger& log, const model::FileConfigModel& release) {
  const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(log, release);
  if (old.state != persistence::FileSnapshotRead::kFound) return false;
  const auto& before = old.record;
  if (before.Persistent.Path != release.Persistent.Path || before.Persistent.Encoding != release.Persistent.Encoding ||
      before.Persistent.PostCmd != release.Persistent.PostCmd || before.FileMd5.empty()) {
    return false;
  }
  // GBK files keep their snapshot content in GBK.
  const std::string content =
      persistence::IsGbk(release.Persistent.Encoding) ? persistence::EncodeGbk(release.Content) : release.Content;
  if (before.Content != content) return false;
  // An operator may have edited or removed the local copy since.
  auto md5 = persistence::GetFileMD5(model::LocalPath(before));
  return md5.ok() && *md5 == before.FileMd5;
}

// One mirrored file. Each file has its own serial queue on the process's
// executor: its changes are applied one after the other and in order, while a
// slow write of one file never holds up another. The first write goes through
// the same queue, so a change that arrives while it is under way follows it.
//
// A write that fails for want of the disk (not for want of a path) is tried
// again on the same queue after a growing pause, until it lands or a newer
// change takes its place; content the file's check refused is not tried
// again. While the file's check runs no worker waits for it: the write
// finishes on the queue when the check has ended, and the file's later work
// waits in `deferred_` until then. `generation_`, `retry_`, `writing_` and
// `deferred_` are only touched on the queue.
class FileMirror {
 public:
  // Local writes retry on the plain schedule: the disk is not shared with other clients, so there is nothing to spread.
  FileMirror(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry, model::FileKey key)
      : state_(state),
        rules_(rules),
        log_(rules.log()),
        strand_(std::make_shared<Strand>(tasks_)),
        retry_(retry, BackOff::NoJitter()),
        key_(std::move(key)) {}

  // Nothing of this file runs once this returns.
  void Stop() { tasks_.Close(); }

  // `fetch_failure`: why the release could not be fetched, logged when the write fails.
  // `done` runs once the first attempt is over (or could not be queued).
  void Write(model::FileConfigModel file, WritePolicy policy, std::string fetch_failure = {},
             std::function<void()> done = {}) {
    const bool queued =
        InTurn([this, file = std::move(file), policy, fetch_failure = std::move(fetch_failure), done]() mutable {
          ++generation_;
          if (fetch_failure.empty()) unanswered_ = false;  // a release, not the failed fetch's placeholder
          retry_.Reset();
          if (policy == WritePolicy::kIfDifferent && UnchangedOnDisk(log_, file)) {
            log_.Infof("config file {} is unchanged on disk, not rewritten", KeyText(file));
            auto md5 = persistence::GetFileMD5(model::LocalPath(file));
            state_.RecordUnchanged(
                KeyText(file), {.path = model::LocalPath(file), .version = file.Version, .md5 = md5.ok() ? *md5 : ""});
            if (done) done();
          } else {
            WriteOnce(std::move(file), generation_, fetch_failure, std::move(done));
          }
        });
    if (!queued && done) done();
  }

  void Delete(model::FileConfigModel file, int change_type, std::function<void()> done = {}) {
    const bool queued = InTurn([this, file = std::move(file), change_type, done] {
      ++generation_;
      // The centre's first answer after it could not be reached says the file is not released.
      if (std::exchange(unanswered_, false)) {
        log_.Warnf("config file {} is listed but not released on the centre", KeyText(file));
      }
      DeleteLocalCopy(rules_, file, change_type);
      state_.RecordNotReleased(KeyText(file));
      if (done) done();
    });
    if (!queued && done) done();
  }

  // The first fetch could not reach the centre: the library asks again, and its answer comes as a change.
  void AwaitFirstAnswer() {
    (void)InTurn([this] { unanswered_ = true; });
  }

  // Writes the local copy again from its snapshot when it drifted from it.
  void Repair() {
    (void)InTurn([this] {
      model::FileConfigModel which;
      which.Namespace = key_.Namespace;
      which.Group = key_.Group;
      which.FileName = key_.FileName;
      const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(log_, which);
      if (old.state != persistence::FileSnapshotRead::kFound) return;
      const auto drift = FindDrift(old.record);
      if (!drift) return;
      if (persistence::IsGbk(old.record.Persistent.Encoding)) {
        // Its snapshot holds the content in GBK, not as released: the next release restores it.
        log_.Warnf("config file {} was changed on this host; its GBK snapshot cannot restore it", key_.Text());
        return;
      }
      ++generation_;
      model::FileConfigModel record = old.record;
      PrepareRepair(log_, state_, record, *drift);
      // Written like a release: a check it has runs without holding a worker.
      WriteOnce(std::move(record), generation_, {}, {}, /*repair=*/true);
    });
  }

  // Applies one change: a deleted release removes the local copy, any other
  // change (empty content included) is written.
  void Apply(const ConfigFileChangeEvent& event) {
    log_.Infof("received change event by channel,changeType is {}", static_cast<int>(event.ChangeType));
    model::FileConfigModel file{.Namespace = event.ConfigFileMetadata->GetNamespace(),
                                .Group = event.ConfigFileMetadata->GetFileGroup(),
                                .FileName = event.ConfigFileMetadata->GetFileName(),
                                .Persistent = event.Persistent,
                                .Content = event.NewValue,
                                .FileMd5 = "",
                                .Encrypted = false,
                                .Version = event.Version};
    if (event.ChangeType == Deleted) {
      Delete(std::move(file), static_cast<int>(event.ChangeType));
      return;
    }
    LogPersistence(log_, "received new content,", file);
    Write(std::move(file), WritePolicy::kAlways);
  }

 private:
  // Runs `task` on the queue once no write of the file waits for its check.
  bool InTurn(std::function<void()> task) {
    return strand_->Post([this, task = std::move(task)]() mutable {
      if (writing_) {
        deferred_.push_back(std::move(task));
        return;
      }
      task();
    });
  }

  // `done` runs once the write is over, or when the rest of it was dropped.
  // `repair`: the write restores a copy changed on this host, and is counted as a repair once it lands.
  void WriteOnce(model::FileConfigModel file, std::uint64_t generation, const std::string& fetch_failure = {},
                 std::function<void()> done = {}, bool repair = false) {
    struct Ended {
      std::function<void()> done;
      Ended() = default;
      Ended(const Ended&) = delete;
      Ended& operator=(const Ended&) = delete;
      ~Ended() {
        if (done) done();
      }
    };
    auto ended = std::make_shared<Ended>();
    ended->done = std::move(done);
    writing_ = true;
    // The version on disk before this write names the backup of the replaced file.
    file.ReplacedVersion = state_.VersionOf(KeyText(file));
    // The rest of a checked write comes back through the queue; the strand
    // outlives a stopped mirror, and a closed queue drops the rest unrun.
    persistence::WriteRecordAsync(
        rules_, file, [strand = strand_](std::function<void()> rest) { (void)strand->Post(std::move(rest)); },
        [this, file, generation, fetch_failure, ended, repair](
            persistence::WriteOutcome outcome, model::FileConfigModel record, std::string cause) mutable {
          Written(std::move(file), generation, fetch_failure, outcome, record, std::move(cause), repair);
          if (auto first_done = std::exchange(ended->done, nullptr)) first_done();
          writing_ = false;
          while (!writing_ && !deferred_.empty()) {
            auto next = std::move(deferred_.front());
            deferred_.pop_front();
            next();
          }
        });
  }

  void Written(model::FileConfigModel file, std::uint64_t generation, const std::string& fetch_failure,
               persistence::WriteOutcome outcome, const model::FileConfigModel& record, std::string cause,
               bool repair) {
    NoteWriteOutcome(log_, state_, record, outcome, std::move(cause),
                     {.fetch_failure = fetch_failure, .file_snapshot = true});
    if (outcome == persistence::WriteOutcome::kWritten) {
      if (repair) state_.NoteRepair();
      return;
    }
    if (!fetch_failure.empty()) LogFetchFailure(log_, file, fetch_failure);
    // The check would only refuse the same content again: the next release decides.
    if (outcome == persistence::WriteOutcome::kRejected) return;
    // Without a name or a path there is nothing to retry until the next release brings one.
    if (file.FileName.empty() || file.Persistent.Path.empty()) return;
    const auto delay = retry_.Next();
    log_.Warnf("write of {} failed; trying again in {} ms", KeyText(file), delay.count());
    (void)strand_->After(delay, [this, file = std::move(file), generation, repair]() mutable {
      if (generation != generation_) return;
      if (writing_) {
        deferred_.push_back([this, file = std::move(file), generation, repair]() mutable {
          if (generation == generation_) WriteOnce(std::move(file), generation, {}, {}, repair);
        });
        return;
      }
      WriteOnce(std::move(file), generation, {}, {}, repair);
    });
  }

  MirrorState& state_;
  persistence::LocalRules& rules_;
  logger::Logger& log_;  // the rules' log
  TaskGroup tasks_;
  std::shared_ptr<Strand> strand_;
  BackOff retry_;
  const model::FileKey key_;
  std::uint64_t generation_ = 0;
  bool writing_ = false;                        // a write waits for its check
  bool unanswered_ = false;                     // no answer of the centre yet
  std::deque<std::function<void()>> deferred_;  // the file's work queued meanwhile
};

// A file object of the bound source, its one listener and the slot that listener calls through.
struct FileMirrors::Binding {
  std::shared_ptr<ConfigFile> object;
  ConfigFileListenerId listener = 0;
  std::shared_ptr<MirrorSlot<FileMirror>> slot = std::make_shared<MirrorSlot<FileMirror>>();
};

FileMirrors::FileMirrors(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry)
    : state_(state), rules_(rules), retry_(retry) {}

FileMirrors::~FileMirrors() { Stop(); }

void FileMirrors::Bind(ConfigSource* source) {
  if (source == source_) return;
  source_ = source;
  // The old source's objects die with it; their slots are emptied so that a
  // last event of theirs finds no mirror.
  mirrors_.DetachAll();
  mirrors_.bindings.clear();
}

namespace {

// First pulls in flight at once: enough to hide the round trips of a large
// list, few enough not to flood the centre.
constexpr std::size_t kFirstPullsInFlight = 32;

using FetchedFile = SDKResult<std::shared_ptr<ConfigFile>>;

FetchedFile FetchOne(ConfigSource& source, const model::FileKey& key) {
  return source.FetchConfigFile({.Namespace = key.Namespace,
                                 .FileGroup = key.Group,
                                 .FileName = key.FileName,
                                 .Subscribe = true,
                                 .Mode = AgentMode});
}

// Fetches every key, up to kFirstPullsInFlight at a time, on threads of this
// call's own (the fetch blocks its caller); the answers come back in key order.
std::vector<std::optional<FetchedFile>> FetchInParallel(ConfigSource& source, const std::vector<model::FileKey>& keys) {
  std::vector<std::optional<FetchedFile>> fetched(keys.size());
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < keys.size(); i = next++) fetched[i].emplace(FetchOne(source, keys[i]));
  };
  std::vector<std::thread> threads;
  const std::size_t helpers = std::min(kFirstPullsInFlight, keys.size()) - 1;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer threads only means fewer pulls at once
    }
  }
  drain();
  for (auto& thread : threads) thread.join();
  return fetched;
}

}  // namespace

void FileMirrors::Follow(const std::vector<model::FileKey>& keys, WritePolicy policy) {
  if (source_ == nullptr) return;
  // The first pulls are what a start waits for: they run side by side, the
  // rest (listeners, mirrors, first writes) follows in list order.
  std::vector<model::FileKey> to_fetch;
  for (const auto& key : keys) {
    if (mirrors_.followed.count(key) > 0) continue;
    auto it = mirrors_.bindings.find(key);
    if (it == mirrors_.bindings.end() || !it->second || !it->second->object) to_fetch.push_back(key);
  }
  std::map<model::FileKey, FetchedFile> fetched;
  if (to_fetch.size() > 1) {
    auto answers = FetchInParallel(*source_, to_fetch);
    for (std::size_t i = 0; i < to_fetch.size(); ++i) fetched.emplace(to_fetch[i], std::move(*answers[i]));
  }
  for (const auto& key : keys) {
    if (mirrors_.followed.count(key) > 0) continue;
    auto& binding = mirrors_.bindings[key];
    if (!binding) binding = std::make_shared<Binding>();
    if (!binding->object) {
      auto prefetched = fetched.find(key);
      auto file = prefetched != fetched.end() ? std::move(prefetched->second) : FetchOne(*source_, key);
      if (prefetched != fetched.end()) fetched.erase(prefetched);
      if (!file.ok()) {
        rules_.log().ErrorfWithErr(file.error(), "fail to get config, group: {}, fileName {}", key.Group, key.FileName);
        state_.RecordFailure(key.Text(), "fetch", file.error()->Error());
        mirrors_.bindings.erase(key);
        continue;
      }
      binding->object = std::move(file).value();
      binding->listener = binding->object->AddRemovableChangeListener(
          [slot = std::weak_ptr(binding->slot)](const ConfigFileChangeEvent& event) {
            if (auto alive = slot.lock()) {
              if (auto mirror = alive->Get()) mirror->Apply(event);
            }
          });
    }
    auto mirror = std::make_shared<FileMirror>(state_, rules_, retry_, key);
    mirrors_.followed[key] = mirror;
    state_.RecordPending(key.Text());
    binding->slot->Set(mirror);

    const ConfigFile& object = *binding->object;
    model::FileConfigModel record = RecordOf(key.Namespace, key.Group, key.FileName, object);
    state_.BeginFirstWrite();
    auto first_done = [&state = state_] { state.EndFirstWrite(); };
    switch (object.GetReleaseState()) {
      case ReleaseState::kNotReleased:
        // Deleted on the centre while the agent was not following it: as a delete event would.
        // Listed but absent: most likely a typo or a release not made yet, which an operator must hear of.
        rules_.log().Warnf("config file {} is listed but not released on the centre", key.Text());
        mirror->Delete(std::move(record), static_cast<int>(Deleted), first_done);
        break;
      case ReleaseState::kUnknown:
        mirror->AwaitFirstAnswer();
        if (policy == WritePolicy::kIfDifferent) {
          // The local copy may well be right; the next release comes as a change.
          const std::string failure = DescribeFetchFailure(object.GetLastFetchFailure());
          LogFetchFailure(rules_.log(), record, failure);
          state_.RecordFailure(key.Text(), "fetch", failure);
          first_done();
          break;
        }
        [[fallthrough]];
      case ReleaseState::kReleased:
        // Nothing known yet: the first release arrives as a change, and the
        // write only logs why nothing could be written.
        LogPersistence(rules_.log(), "fetched config file,", record);
        mirror->Write(std::move(record), policy,
                      object.GetLastFetchFailure().Failed() ? DescribeFetchFailure(object.GetLastFetchFailure()) : "",
                      first_done);
        break;
    }
  }
}

void FileMirrors::Unfollow(const std::vector<model::FileKey>& keys) {
  mirrors_.Unfollow(keys);
  for (const auto& key : keys) {
    state_.Forget(key.Text());
    // The library lets go of the file too: no listener, no place in the long poll. Listed
    // again, it is fetched afresh. A source that cannot take the listener back keeps the
    // object, whose emptied slot stops its events here, for the file's return.
    auto it = mirrors_.bindings.find(key);
    if (it == mirrors_.bindings.end() || !it->second->object) continue;
    if (it->second->object->RemoveChangeListener(it->second->listener)) mirrors_.bindings.erase(it);
  }
}

void FileMirrors::Refollow() {
  std::vector<model::FileKey> keys = Followed();
  Unfollow(keys);
  Follow(keys, WritePolicy::kIfDifferent);
}

void FileMirrors::Stop() {
  Unfollow(Followed());
  mirrors_.DetachAll();
}

void FileMirrors::Repair() {
  for (const auto& [key, mirror] : mirrors_.followed) mirror->Repair();
}

std::vector<model::FileKey> FileMirrors::Followed() const { return mirrors_.Keys(); }

}  // namespace corvane::agent::subscribe
