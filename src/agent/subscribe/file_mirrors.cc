#include "agent/subscribe/file_mirrors.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/gbk.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/async_fetch.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/drift_repair.h"
#include "agent/subscribe/failure_cause.h"
#include "agent/subscribe/mirror_slot.h"
#include "agent/subscribe/noted_write.h"
#include "common/blocking_lane.h"
#include "common/change_probe.h"
#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::subscribe {
namespace {

// First writes in flight at once: each spends most of its time waiting for
// its syncs, which the disk serves faster side by side; a few are enough.
constexpr std::size_t kFirstWritesInFlight = 8;

// Deletes the local copy a file snapshot names, and the snapshot. Without a
// snapshot there is nothing this installation wrote; an unreadable one says
// nothing about the local copy, so both stay for an operator to look at.
void DeleteLocalCopy(persistence::LocalRules& rules, const model::FileConfigModel& file, int change_type) {
  logger::Logger& log = rules.log();
  const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(rules.data(), file);
  if (old.state == persistence::FileSnapshotRead::kUnreadable) {
    log.Errorf("the release of {}#{}#{} is gone but its file snapshot cannot be read; the local copy is kept",
               file.Namespace, file.Group, file.FileName);
    return;
  }
  if (old.state == persistence::FileSnapshotRead::kMissing || old.record.Persistent.Path.empty()) return;
  log.Infof("received change event by channel,changeType is {}, delete local file, ns: {}, group {}, fileName: {}",
            change_type, file.Namespace, file.Group, file.FileName);
  persistence::RemoveReleasedFile(rules, model::LocalPath(old.record));
  persistence::RemoveFileSnapshot(rules.data(), file);
}

}  // namespace

bool UnchangedOnDisk(const persistence::DataDir& data, const model::FileConfigModel& release) {
  const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(data, release);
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
// The first write of a followed file (the start's burst of thousands) runs
// on the mirrors' lane instead of a worker, with the file's queue held the same
// way as for a check: the lane's writes overlap their syncs while the workers
// stay free for the changes and everything else.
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
  FileMirror(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry, model::FileKey key,
             BlockingLane& first_writes)
      : state_(state),
        rules_(rules),
        log_(rules.log()),
        strand_(std::make_shared<Strand>(tasks_)),
        first_writes_(first_writes),
        retry_(retry, BackOff::NoJitter()),
        key_(std::move(key)) {}

  // Nothing of this file runs once this returns.
  void Stop() {
    tasks_.Close();
    // A write still on the lane finds the queue closed: the rest of it is dropped.
    first_writes_.Close();
  }

  // `fetch_failure`: why the release could not be fetched, logged when the write fails.
  // `done` runs once the first attempt is over (or could not be queued).
  // `first`: the file's first write since it is followed, which runs on the lane.
  void Write(model::FileConfigModel file, WritePolicy policy, std::string fetch_failure = {},
             std::function<void()> done = {}, bool first = false) {
    const bool queued =
        InTurn([this, file = std::move(file), policy, fetch_failure = std::move(fetch_failure), done, first]() mutable {
          ++generation_;
          if (fetch_failure.empty()) unanswered_ = false;  // a release, not the failed fetch's placeholder
          retry_.Reset();
          if (policy == WritePolicy::kIfDifferent && UnchangedOnDisk(rules_.data(), file)) {
            log_.Infof("config file {} is unchanged on disk, not rewritten", KeyText(file));
            auto md5 = persistence::GetFileMD5(model::LocalPath(file));
            state_.RecordUnchanged(
                KeyText(file), {.path = model::LocalPath(file), .version = file.Version, .md5 = md5.ok() ? *md5 : ""});
            if (done) done();
          } else {
            WriteOnce(std::move(file), generation_, fetch_failure, std::move(done), /*repair=*/false, first);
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
      const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(rules_.data(), which);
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
    ChangeProbe::Mark("agent_told", event.ConfigFileMetadata->GetFileName(), event.Version);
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
  // `on_lane`: the write runs on the lane, and what it learnt comes back through the queue.
  void WriteOnce(model::FileConfigModel file, std::uint64_t generation, const std::string& fetch_failure = {},
                 std::function<void()> done = {}, bool repair = false, bool on_lane = false) {
    struct Ended {
      std::function<void()> done;
      Ended() = default;
      Ended(const Ended&) = delete;
      Ended& operator=(const Ended&) = delete;
      ~Ended() {
        if (done) done();
      }
    };
    ChangeProbe::Mark("write_begun", file.FileName, file.Version);
    auto ended = std::make_shared<Ended>();
    ended->done = std::move(done);
    writing_ = true;
    // The version on disk before this write names the backup of the replaced file.
    file.ReplacedVersion = state_.VersionOf(KeyText(file));
    // The rest of a checked write comes back through the queue; the strand
    // outlives a stopped mirror, and a closed queue drops the rest unrun.
    persistence::Resume resume = [strand = strand_](std::function<void()> rest) {
      (void)strand->Post(std::move(rest));
    };
    // `snapshot_written`: the lane recorded the file snapshot as soon as the file landed.
    auto finish = [this, file, generation, fetch_failure, ended, repair](
                      persistence::WriteOutcome outcome, model::FileConfigModel record, std::string cause,
                      bool snapshot_written) mutable {
      Written(std::move(file), generation, fetch_failure, outcome, record, std::move(cause), repair, snapshot_written);
      if (auto first_done = std::exchange(ended->done, nullptr)) first_done();
      writing_ = false;
      while (!writing_ && !deferred_.empty()) {
        auto next = std::move(deferred_.front());
        deferred_.pop_front();
        next();
      }
    };
    if (on_lane) {
      BlockingLane::Task job = [&rules = rules_, file, resume, strand = strand_, finish]() mutable {
        persistence::WriteRecordAsync(
            rules, std::move(file), std::move(resume),
            [&rules, strand, finish = std::move(finish)](persistence::WriteOutcome outcome,
                                                         model::FileConfigModel record, std::string cause) mutable {
              // The file is on disk now: its snapshot is recorded here, so that a mirror stopped
              // before the rest comes back through its queue still leaves the snapshot that
              // names the copy it wrote.
              const bool landed = outcome == persistence::WriteOutcome::kWritten;
              if (landed) persistence::ModifyFileSnapshot(rules.data(), record);
              (void)strand->Post([finish = std::move(finish), outcome, record = std::move(record),
                                  cause = std::move(cause),
                                  landed]() mutable { finish(outcome, std::move(record), std::move(cause), landed); });
            });
      };
      if (first_writes_.Post(job)) return;
      // No lane thread to be had: the write runs here, as any other.
    }
    persistence::WriteRecordAsync(
        rules_, file, std::move(resume),
        [finish = std::move(finish)](persistence::WriteOutcome outcome, model::FileConfigModel record,
                                     std::string cause) mutable {
          finish(outcome, std::move(record), std::move(cause), /*snapshot_written=*/false);
        });
  }

  void Written(model::FileConfigModel file, std::uint64_t generation, const std::string& fetch_failure,
               persistence::WriteOutcome outcome, const model::FileConfigModel& record, std::string cause, bool repair,
               bool snapshot_written) {
    NoteWriteOutcome(rules_.data(), state_, record, outcome, std::move(cause),
                     {.fetch_failure = fetch_failure, .file_snapshot = !snapshot_written});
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
  BlockingLane::Jobs first_writes_;
  BackOff retry_;
  const model::FileKey key_;
  std::uint64_t generation_ = 0;
  bool writing_ = false;     // a write waits for its check
  bool unanswered_ = false;  // no answer of the centre yet
  // The file's work queued meanwhile; a list holds nothing while empty, as it almost always is.
  std::list<std::function<void()>> deferred_;
};

// A file object of the bound source, its one listener and the slot that listener calls through.
struct FileMirrors::Binding {
  std::shared_ptr<ConfigFile> object;
  ConfigFileListenerId listener = 0;
  std::shared_ptr<MirrorSlot<FileMirror>> slot = std::make_shared<MirrorSlot<FileMirror>>();
};

FileMirrors::FileMirrors(MirrorState& state, persistence::LocalRules& rules, BackOffOptions retry)
    : state_(state), rules_(rules), retry_(retry), first_writes_({.limit = kFirstWritesInFlight}) {}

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

// A start that follows at least this many files gives back to the system
// what its burst freed once the burst's last write has ended.
constexpr std::size_t kTrimAfterFirstWrites = 256;

// The first writes of one Follow still under way. The burst's answers and
// writes were handled on several threads, each with its own malloc arena, and
// left the freed memory scattered over them in pages that malloc keeps;
// trimming once at the end returns those pages (megabytes at thousands of files).
class FirstWriteBurst {
 public:
  explicit FirstWriteBurst(std::size_t files) : trim_(files >= kTrimAfterFirstWrites) {}
  void Begin() { ++pending_; }
  void End() {
    // Reaches nought once: the Follow's own hold ends only after every write was begun.
    if (--pending_ == 0 && trim_) ::malloc_trim(0);
  }

 private:
  const bool trim_;
  std::atomic<std::size_t> pending_{1};  // the Follow itself, until it has queued every write
};

FetchedFile FetchOne(ConfigSource& source, const model::FileKey& key) {
  return source.FetchConfigFile({.Namespace = key.Namespace,
                                 .FileGroup = key.Group,
                                 .FileName = key.FileName,
                                 .Subscribe = true,
                                 .Mode = AgentMode});
}

}  // namespace

void FileMirrors::Follow(const std::vector<model::FileKey>& keys, WritePolicy policy) {
  if (source_ == nullptr) return;
  // The first pulls are what a start waits for: they run side by side, the
  // rest (listeners, mirrors, first writes) follows in list order as their
  // answers come, so the first writes overlap the later pulls.
  std::vector<model::FileKey> to_fetch;
  std::map<model::FileKey, std::size_t> fetch_index;
  for (const auto& key : keys) {
    if (mirrors_.followed.count(key) > 0) continue;
    auto it = mirrors_.bindings.find(key);
    if ((it == mirrors_.bindings.end() || !it->second || !it->second->object) &&
        fetch_index.emplace(key, to_fetch.size()).second) {
      to_fetch.push_back(key);
    }
  }
  auto burst = std::make_shared<FirstWriteBurst>(to_fetch.size());
  // The library pulls them side by side (a bounded number in flight) without
  // a thread per pull; this thread takes the answers in list order.
  std::optional<FetchBatch> fetched;
  if (!to_fetch.empty()) fetched.emplace(*source_, to_fetch);
  for (const auto& key : keys) {
    if (mirrors_.followed.count(key) > 0) continue;
    auto& binding = mirrors_.bindings[key];
    if (!binding) binding = std::make_shared<Binding>();
    if (!binding->object) {
      auto index = fetch_index.find(key);
      auto file = fetched && index != fetch_index.end() ? fetched->Take(index->second) : FetchOne(*source_, key);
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
    auto mirror = std::make_shared<FileMirror>(state_, rules_, retry_, key, first_writes_);
    mirrors_.followed[key] = mirror;
    state_.RecordPending(key.Text());
    binding->slot->Set(mirror);

    const ConfigFile& object = *binding->object;
    model::FileConfigModel record = RecordOf(key.Namespace, key.Group, key.FileName, object);
    state_.BeginFirstWrite();
    burst->Begin();
    auto first_done = [&state = state_, burst] {
      state.EndFirstWrite();
      burst->End();
    };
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
                      first_done, /*first=*/true);
        break;
    }
  }
  burst->End();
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
