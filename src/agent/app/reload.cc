/*
 * Applies a re-read settings file to a running process. The file is merged again under the command
 * line and is refused whole if it reports a problem. Otherwise its file and group lists are
 * compared with the running ones: removed entries are unlisted in the process-wide mirror state,
 * and added ones are either listed again, when this process subscribed them before, or subscribed
 * fresh. Only the lists and local file options are taken into the running settings; other changes
 * only draw a warning.
 */
#include "agent/app/reload.h"

#include <algorithm>
#include <vector>

#include "agent/args/converter.h"
#include "agent/args/input.h"
#include "agent/logger/logger.h"
#include "agent/persistence/staged_file.h"
#include "agent/subscribe/mirror_state.h"
#include "agent/subscribe/subscribe.h"

namespace corvane::agent::app {
namespace {

// Elements of `now` missing from `before`, in the order of `now`.
std::vector<std::string> Missing(const std::vector<std::string>& now, const std::vector<std::string>& before) {
  // Duplicates in `now` appear once: now {a, b, a} against before {b} gives {a}.
  std::vector<std::string> out;
  for (const auto& item : now) {
    if (std::find(before.begin(), before.end(), item) == before.end() &&
        std::find(out.begin(), out.end(), item) == out.end()) {
      out.push_back(item);
    }
  }
  return out;
}

}  // namespace

SettingsReloader::SettingsReloader(model::AgentConfig command_line, model::AgentConfig running)
    : command_line_(std::move(command_line)), running_(std::move(running)) {
  // Everything running at construction counts as already subscribed, so relisting it later takes
  // the List path instead of a second subscription.
  ever_files_.insert(running_.ConfigFiles.begin(), running_.ConfigFiles.end());
  ever_groups_.insert(running_.ConfigGroups.begin(), running_.ConfigGroups.end());
}

const model::AgentConfig& SettingsReloader::Reload() {
  logger::Infof("re-reading the settings file {}", args::SettingsFilePath());
  model::AgentConfig next = args::SortAgentConfig(command_line_, args::GetAgentConfigByYaml());
  if (auto problem = next.FirstProblem()) {
    logger::Errorf("settings not applied, the running ones stay: {}", *problem);
    return running_;
  }
  // Compared only to warn: none of these fields is copied into running_ below, so the running
  // values stay until a restart.
  if (next.DiscoverAddresses != running_.DiscoverAddresses || next.ConfigAddresses != running_.ConfigAddresses ||
      next.Token != running_.Token || next.Tls != running_.Tls ||
      next.DisableEventReport != running_.DisableEventReport) {
    logger::Warnf("addresses, token, TLS and event report settings changed: they take effect after a restart");
  }

  const auto added_files = Missing(next.ConfigFiles, running_.ConfigFiles);
  const auto removed_files = Missing(running_.ConfigFiles, next.ConfigFiles);
  const auto added_groups = Missing(next.ConfigGroups, running_.ConfigGroups);
  const auto removed_groups = Missing(running_.ConfigGroups, next.ConfigGroups);

  persistence::SetLocalFileOptions(next.FileOptions);
  auto& state = subscribe::MirrorState::Process();
  state.Unlist(removed_files, removed_groups);
  for (const auto& file : removed_files) {
    logger::Infof("file {} is no longer listed: no longer kept in step, its local copy is left on disk", file);
  }
  for (const auto& group : removed_groups) {
    logger::Infof("group {} is no longer listed: no longer kept in step, its local files are left on disk", group);
  }

  // Copies the running settings with emptied lists, so FileSubscribe and GroupSubscribe see only
  // the entries never subscribed before.
  model::AgentConfig fresh = running_;
  fresh.ConfigFiles.clear();
  fresh.ConfigGroups.clear();
  for (const auto& file : added_files) {
    // insert(...).second is true only the first time a name is seen during this reloader's life.
    if (ever_files_.insert(file).second) {
      fresh.ConfigFiles.push_back(file);
    } else {
      // Its listener still exists; listing it again lets the next release through.
      state.List({file}, {});
      logger::Infof("file {} is listed again: kept in step from its next release", file);
    }
  }
  for (const auto& group : added_groups) {
    if (ever_groups_.insert(group).second) {
      fresh.ConfigGroups.push_back(group);
    } else {
      state.List({}, {group});
      logger::Infof("group {} is listed again: kept in step from its next change", group);
    }
  }
  if (!fresh.ConfigFiles.empty()) {
    logger::Infof("subscribing the added files");
    subscribe::FileSubscribe(fresh);
  }
  if (!fresh.ConfigGroups.empty()) {
    logger::Infof("subscribing the added groups");
    subscribe::GroupSubscribe(fresh);
  }

  running_.ConfigFiles = next.ConfigFiles;
  running_.ConfigGroups = next.ConfigGroups;
  running_.FileOptions = next.FileOptions;
  return running_;
}

}  // namespace corvane::agent::app
