#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "agent/args/converter.h"
#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/mirror_state.h"
#include "agent/subscribe/subscribe.h"
#include "common/executor.h"
#include "corvane/api.h"

namespace corvane::agent::subscribe {
namespace {

// Deletes the local copy a file snapshot names, and the snapshot. Without a
// snapshot there is nothing this installation wrote; an unreadable one says
// nothing about the local copy, so both stay for an operator to look at.
void DeleteLocalCopy(const model::FileConfigModel& file, int change_type) {
  const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(file);
  if (old.state == persistence::FileSnapshotRead::kUnreadable) {
    logger::Errorf("the release of {}#{}#{} is gone but its file snapshot cannot be read; the local copy is kept",
                   file.Namespace, file.Group, file.FileName);
    return;
  }
  if (old.state == persistence::FileSnapshotRead::kMissing || old.record.Persistent.Path.empty()) return;
  logger::Infof("received change event by channel,changeType is {}, delete local file, ns: {}, group {}, fileName: {}",
                change_type, file.Namespace, file.Group, file.FileName);
  persistence::RemoveFile(model::LocalPath(old.record));
  persistence::RemoveFileSnapshot(file);
}

// One mirrored file. Each file has its own serial queue on the process's
// executor: its changes are applied one after the other and in order, while a
// slow write of one file never holds up another. The first write goes through
// the same queue, so a change that arrives while it is under way follows it.
//
// A write that fails for want of the disk (not for want of a path) is tried
// again on the same queue after a growing pause, until it lands or a newer
// change takes its place; content the file's check refused is not tried
// again. `generation_` and `retry_` are only touched on the queue.
class FileMirror {
 public:
  FileMirror(TaskGroup& tasks, BackOffOptions retry) : strand_(tasks), retry_(retry) {}

  // `fetch_failure`: why the release could not be fetched, logged when the write fails.
  // `first_done` runs once the first attempt is over (or could not be queued).
  void Write(model::FileConfigModel file, std::string fetch_failure = {}, std::function<void()> first_done = {}) {
    const bool queued =
        strand_.Post([this, file = std::move(file), fetch_failure = std::move(fetch_failure), first_done]() mutable {
          ++generation_;
          retry_.Reset();
          WriteOnce(std::move(file), generation_, fetch_failure);
          if (first_done) first_done();
        });
    if (!queued && first_done) first_done();
  }

  void Delete(model::FileConfigModel file, int change_type, std::function<void()> done = {}) {
    const bool queued = strand_.Post([this, file = std::move(file), change_type, done] {
      ++generation_;
      DeleteLocalCopy(file, change_type);
      if (done) done();
    });
    if (!queued && done) done();
  }

  // Applies one change: a deleted release removes the local copy, any other
  // change (empty content included) is written.
  void Apply(const ConfigFileChangeEvent& event) {
    logger::Infof("received change event by channel,changeType is {}", static_cast<int>(event.ChangeType));
    model::FileConfigModel file{.Namespace = event.ConfigFileMetadata->GetNamespace(),
                                .Group = event.ConfigFileMetadata->GetFileGroup(),
                                .FileName = event.ConfigFileMetadata->GetFileName(),
                                .Persistent = event.Persistent,
                                .Content = event.NewValue,
                                .FileMd5 = ""};
    if (!MirrorState::Process().FileListed(file.Namespace + "#" + file.Group + "#" + file.FileName)) {
      logger::Infof("ignored change event, ns: {}, group: {}, fileName: {} is no longer listed", file.Namespace,
                    file.Group, file.FileName);
      return;
    }
    if (event.ChangeType == Deleted) {
      Delete(std::move(file), static_cast<int>(event.ChangeType));
      return;
    }
    LogPersistence("received new content,", file);
    Write(std::move(file));
  }

 private:
  void WriteOnce(model::FileConfigModel file, std::uint64_t generation, const std::string& fetch_failure = {}) {
    model::FileConfigModel record = file;
    const persistence::WriteOutcome outcome = persistence::WriteRecord(record);
    const bool written = outcome == persistence::WriteOutcome::kWritten;
    MirrorState::Process().NoteWrite(written, file.Namespace + "#" + file.Group + "#" + file.FileName);
    if (written) {
      persistence::ModifyFileSnapshot(record);
      return;
    }
    if (!fetch_failure.empty()) LogFetchFailure(file, fetch_failure);
    // The check would only refuse the same content again: the next release decides.
    if (outcome == persistence::WriteOutcome::kRejected) return;
    // Without a name or a path there is nothing to retry until the next release brings one.
    if (file.FileName.empty() || file.Persistent.Path.empty()) return;
    const auto delay = retry_.Next();
    logger::Warnf("write of {}#{}#{} failed; trying again in {} ms", file.Namespace, file.Group, file.FileName,
                  delay.count());
    (void)strand_.After(delay, [this, file = std::move(file), generation]() mutable {
      if (generation == generation_) WriteOnce(std::move(file), generation);
    });
  }

  Strand strand_;
  BackOff retry_;
  std::uint64_t generation_ = 0;
};

struct FileListeners {
  TaskGroup tasks;
  std::vector<std::unique_ptr<FileMirror>> mirrors;

  FileMirror& Follow(ConfigFile& file, BackOffOptions retry) {
    auto& mirror = mirrors.emplace_back(std::make_unique<FileMirror>(tasks, retry));
    file.AddChangeListener([mirror = mirror.get()](const ConfigFileChangeEvent& event) { mirror->Apply(event); });
    return *mirror;
  }
};

}  // namespace

void FileSubscribe(const model::AgentConfig& config, const BackOffOptions& retry) {
  MirrorState::Process().List(config.ConfigFiles, {});
  auto api = NewConfigAPIByConfig(BuildClientConfiguration(config));
  if (!api.ok()) {
    std::printf("fail to start corvane-config-agent. %s\n", api.error()->Error().c_str());
    std::fflush(stdout);
    return;
  }
  std::shared_ptr<ConfigAPI> file_api = std::move(api).value();
  KeepForProcessLifetime(file_api);

  // Kept for the life of the process like the API itself: the agent never stops following its files.
  auto listeners = std::make_shared<FileListeners>();
  KeepForProcessLifetime(listeners);
  for (const auto& request : args::ConvertArgsByFiles(config.ConfigFiles)) {
    auto file = file_api->FetchConfigFile(request);
    if (!file.ok()) {
      logger::ErrorfWithErr(file.error(), "fail to get config, group: {}, fileName {}", request.FileGroup,
                            request.FileName);
      continue;
    }
    FileMirror& mirror = listeners->Follow(**file, retry);
    model::FileConfigModel record = RecordOf(request.Namespace, request.FileGroup, request.FileName, **file);
    MirrorState::Process().BeginFirstWrite();
    auto first_done = [] { MirrorState::Process().EndFirstWrite(); };
    switch ((*file)->GetReleaseState()) {
      case ReleaseState::kNotReleased:
        // Deleted on the centre while the agent was down: as a delete event would.
        logger::Infof("config file {}#{}#{} is not released", request.Namespace, request.FileGroup, request.FileName);
        mirror.Delete(std::move(record), static_cast<int>(Deleted), first_done);
        break;
      case ReleaseState::kUnknown:
      case ReleaseState::kReleased:
        // Nothing known yet: the first release arrives as a change, and the
        // write only logs why nothing could be written.
        LogPersistence("fetched config file,", record);
        mirror.Write(std::move(record), (*file)->GetFetchFailure(), first_done);
        break;
    }
  }
}

}  // namespace corvane::agent::subscribe
