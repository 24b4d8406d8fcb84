#include <cstdio>

#include "agent/args/converter.h"
#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/subscribe.h"
#include "corvane/api.h"

namespace corvane::agent::subscribe {
namespace {

// Writes a file and, when it landed, its snapshot.
void WriteAndRecord(model::FileConfigModel file) {
  if (persistence::WriteRecord(file)) persistence::ModifyFileSnapshot(file);
}

// Follows one file's changes until its queue closes: content rewrites the
// local copy, no content deletes it.
void ListenForChanges(std::shared_ptr<ConfigFileChangeQueue> events) {
  while (auto event = events->Get()) {
    logger::Infof("received change event by channel,changeType is {}", static_cast<int>(event->ChangeType));
    model::FileConfigModel file{.Namespace = event->ConfigFileMetadata->GetNamespace(),
                                .Group = event->ConfigFileMetadata->GetFileGroup(),
                                .FileName = event->ConfigFileMetadata->GetFileName(),
                                .Persistent = event->Persistent,
                                .Content = event->NewValue,
                                .FileMd5 = ""};
    if (!file.Content.empty()) {
      LogPersistence("received new content,", file);
      WriteAndRecord(std::move(file));
      continue;
    }
    const model::FileConfigModel old = persistence::GetOldFileSnapshot(file);
    if (old.Persistent.Path.empty()) continue;
    logger::Infof("received change event by channel,changeType is {}, delete local file, ns: {}, group {}, fileName: {}",
                  static_cast<int>(event->ChangeType), file.Namespace, file.Group, file.FileName);
    persistence::RemoveFile(model::LocalPath(old));
    persistence::RemoveFileSnapshot(file);
  }
}

}  // namespace

void FileSubscribe(const model::AgentConfig& config) {
  auto api = NewConfigAPIByConfig(BuildClientConfiguration(config));
  if (!api.ok()) {
    std::printf("fail to start corvane-config-agent. %s\n", api.error()->Error().c_str());
    std::fflush(stdout);
    return;
  }
  std::shared_ptr<ConfigAPI> file_api = std::move(api).value();
  KeepForProcessLifetime(file_api);

  std::vector<std::shared_ptr<ConfigFileChangeQueue>> queues;
  for (const auto& request : args::ConvertArgsByFiles(config.ConfigFiles)) {
    auto file = file_api->FetchConfigFile(request);
    if (!file.ok()) {
      logger::ErrorfWithErr(file.error(), "fail to get config, group: {}, fileName {}", request.FileGroup,
                            request.FileName);
      continue;
    }
    queues.push_back((*file)->AddChangeListenerWithChannel());
    model::FileConfigModel record = RecordOf(request.Namespace, request.FileGroup, request.FileName, **file);
    LogPersistence("fetched config file,", record);
    WriteAndRecord(std::move(record));
  }
  for (auto& queue : queues) KeepForProcessLifetime(std::thread(ListenForChanges, std::move(queue)));
}

}  // namespace corvane::agent::subscribe
