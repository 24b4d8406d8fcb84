#include <mutex>
#include <optional>
#include <utility>

#include "agent/args/converter.h"
#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/mirror_state.h"
#include "agent/subscribe/subscribe.h"
#include "corvane/api.h"

namespace corvane::agent::subscribe {
namespace {

bool WriteNoted(model::FileConfigModel& record) {
  const bool ok = persistence::WriteRecord(record);
  MirrorState::Process().NoteWrite(ok, record.Namespace + "#" + record.Group + "#" + record.FileName);
  return ok;
}

bool SameOnDisk(const model::FileConfigModel& before, const model::FileConfigModel& now) {
  return before.Content == now.Content && before.Persistent.Path == now.Persistent.Path &&
         before.Persistent.Encoding == now.Persistent.Encoding && before.Persistent.PostCmd == now.Persistent.PostCmd;
}

// Brings one group's local files in line with its new file list: unchanged
// files are left alone, changed ones rewritten, files that left are deleted.
void OnGroupChanged(const GetConfigGroupRequest& group, ConfigAPI& files, const ConfigGroupChangeEvent& event) {
  persistence::GroupSnapshot previous =
      persistence::GetOldGroupSnapshot(group.Namespace, group.FileGroup).value_or(persistence::GroupSnapshot{});
  persistence::GroupSnapshot current;
  for (const auto& entry : event.After) {
    logger::Infof("ns: {}, group: {}, fileName: {}\n\n", entry->Namespace, entry->FileGroup, entry->FileName);
    // Unsubscribed: a fresh pull of the current release. A subscribed object is
    // only as fresh as long polling has made it, and the group may announce a
    // release before long polling has seen it; the change would then be
    // judged "unchanged" and never reach the disk.
    auto file = files.FetchConfigFile({.Namespace = entry->Namespace,
                                       .FileGroup = entry->FileGroup,
                                       .FileName = entry->FileName,
                                       .Subscribe = false,
                                       .Mode = AgentMode});
    auto before = previous.extract(entry->FileName);
    if (!file.ok()) {
      logger::ErrorfWithErr(file.error(), "fail to get config by group.");
      // Keep the local copy and its record: a failed fetch is no reason to delete.
      if (before) current.insert(std::move(before));
      continue;
    }
    model::FileConfigModel record = RecordOf(entry->Namespace, entry->FileGroup, entry->FileName, **file);
    if (before && SameOnDisk(before.mapped(), record)) {
      record.FileMd5 = before.mapped().FileMd5;
      current[record.FileName] = std::move(record);
      continue;
    }
    LogPersistence("group file changed,", record);
    if (WriteNoted(record)) current[record.FileName] = std::move(record);
  }
  for (const auto& [name, gone] : previous) persistence::RemoveFile(model::LocalPath(gone));
  persistence::ModifyGroupSnapshot(current, group.Namespace, group.FileGroup);
}

// One mirrored group. Its change callback is registered before the first
// pass writes the group, so that no change can slip between the two; changes
// that arrive during the pass wait for it and are applied right after.
struct GroupMirror {
  GetConfigGroupRequest request;
  std::shared_ptr<ConfigAPI> files;
  std::mutex mu;  // one pass at a time: the first pass, then each change in order
  bool first_pass_done = false;
  std::optional<ConfigGroupChangeEvent> pending;  // the latest change seen during the first pass

  void OnChange(const ConfigGroupChangeEvent& event) {
    if (!MirrorState::Process().GroupListed(request.Namespace + "#" + request.FileGroup)) {
      logger::Infof("ignored group change, {}#{} is no longer listed", request.Namespace, request.FileGroup);
      return;
    }
    std::lock_guard lock(mu);
    if (!first_pass_done) {
      pending = event;
      return;
    }
    OnGroupChanged(request, *files, event);
  }

  void FirstPassDone() {
    std::lock_guard lock(mu);
    first_pass_done = true;
    if (pending) OnGroupChanged(request, *files, *std::exchange(pending, std::nullopt));
  }
};

}  // namespace

void GroupSubscribe(const model::AgentConfig& config) {
  MirrorState::Process().List({}, config.ConfigGroups);
  const auto client_config = BuildClientConfiguration(config);
  auto group_api = NewConfigGroupAPIByConfig(client_config);
  if (!group_api.ok()) {
    logger::ErrorfWithErr(group_api.error(), "fail to start corvane-config-agent.");
    return;
  }
  std::shared_ptr<ConfigGroupAPI> groups = std::move(group_api).value();
  KeepForProcessLifetime(groups);

  for (const auto& request : args::ConvertArgsByGroup(config.ConfigGroups)) {
    auto group = groups->FetchConfigGroup(request);
    if (!group.ok()) {
      logger::ErrorfWithErr(group.error(), "fail to get init config group.");
      continue;
    }
    auto file_api = NewConfigAPIByConfig(client_config);
    if (!file_api.ok()) {
      logger::ErrorfWithErr(file_api.error(), "fail to start corvane-config-agent.");
      continue;
    }
    std::shared_ptr<ConfigAPI> files = std::move(file_api).value();
    KeepForProcessLifetime(files);
    auto mirror = std::make_shared<GroupMirror>();
    mirror->request = request;
    mirror->files = files;
    KeepForProcessLifetime(mirror);
    (*group)->AddChangeListener([mirror](const ConfigGroupChangeEvent& event) { mirror->OnChange(event); });

    persistence::GroupSnapshot snapshot;
    const ConfigGroupFiles listed = (*group)->GetFiles();
    for (const auto& entry : listed.Found ? listed.Files : SimpleConfigFileList{}) {
      logger::Infof("file is {}", entry->FileName);
      auto file = files->FetchConfigFile({.Namespace = entry->Namespace,
                                          .FileGroup = entry->FileGroup,
                                          .FileName = entry->FileName,
                                          .Subscribe = false,
                                          .Mode = AgentMode});
      if (!file.ok()) {
        logger::ErrorfWithErr(file.error(), "fail to get init config by group.");
        continue;
      }
      model::FileConfigModel record = RecordOf(entry->Namespace, entry->FileGroup, entry->FileName, **file);
      LogPersistence("group file,", record);
      if (WriteNoted(record)) snapshot[record.FileName] = std::move(record);
    }
    {
      std::lock_guard lock(mirror->mu);
      persistence::ModifyGroupSnapshot(snapshot, request.Namespace, request.FileGroup);
    }
    mirror->FirstPassDone();
  }
}

}  // namespace corvane::agent::subscribe
