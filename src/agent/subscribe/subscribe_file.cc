#include <cstdio>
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

// Writes a file and, when it landed, its snapshot.
void WriteAndRecord(model::FileConfigModel file) {
  const bool ok = persistence::WriteRecord(file);
  MirrorState::Process().NoteWrite(ok, file.Namespace + "#" + file.Group + "#" + file.FileName);
  if (ok) persistence::ModifyFileSnapshot(file);
}

// Applies one change of a file: content rewrites the local copy, no content deletes it.
void ApplyChange(const ConfigFileChangeEvent& event) {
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
  if (!file.Content.empty()) {
    LogPersistence("received new content,", file);
    WriteAndRecord(std::move(file));
    return;
  }
  const model::FileConfigModel old = persistence::GetOldFileSnapshot(file);
  if (old.Persistent.Path.empty()) return;
  logger::Infof("received change event by channel,changeType is {}, delete local file, ns: {}, group {}, fileName: {}",
                static_cast<int>(event.ChangeType), file.Namespace, file.Group, file.FileName);
  persistence::RemoveFile(model::LocalPath(old));
  persistence::RemoveFileSnapshot(file);
}

// The mirrored files' change handling. Each file has its own serial queue on
// the process's executor: one file's changes are applied one after the other
// and in order, while a slow write of one file never holds up another file.
// The first write of a file goes through the same queue, so a change that
// arrives while it is under way is applied after it.
struct FileListeners {
  TaskGroup tasks;
  std::vector<std::unique_ptr<Strand>> strands;

  Strand& Follow(ConfigFile& file) {
    auto& strand = strands.emplace_back(std::make_unique<Strand>(tasks));
    file.AddChangeListener(
        [events = strand.get()](const ConfigFileChangeEvent& event) { events->Post([event] { ApplyChange(event); }); });
    return *strand;
  }
};

}  // namespace

void FileSubscribe(const model::AgentConfig& config) {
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
    Strand& events = listeners->Follow(**file);
    model::FileConfigModel record = RecordOf(request.Namespace, request.FileGroup, request.FileName, **file);
    LogPersistence("fetched config file,", record);
    MirrorState::Process().BeginFirstWrite();
    const bool queued = events.Post([record = std::move(record)]() mutable {
      WriteAndRecord(std::move(record));
      MirrorState::Process().EndFirstWrite();
    });
    if (!queued) MirrorState::Process().EndFirstWrite();
  }
}

}  // namespace corvane::agent::subscribe
