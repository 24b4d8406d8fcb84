/*
 * Predicts what a start would do without writing anything. PlanDryRun starts a one-off client and
 * fetches each listed file and group once, without subscribing. The Planner turns each result into
 * plan lines: writes and post commands, deletes, refusals and failures. A release is compared byte
 * for byte with the local copy. A delete is proposed only when a file snapshot names the copy, or
 * when a complete group listing no longer holds a file that its group snapshot names. Snapshots
 * are only read.
 */
#include "agent/subscribe/dry_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/args/converter.h"
#include "agent/model/keys.h"
#include "agent/persistence/gbk.h"
#include "agent/persistence/snapshot.h"
#include "agent/policy/policy.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/config_source.h"
#include "agent/subscribe/failure_cause.h"
#include "common/file_io.h"
#include "corvane/api.h"

namespace corvane::agent::subscribe {
namespace {

GetConfigFileRequest OneShot(const std::string& ns, const std::string& group, const std::string& file_name) {
  // Subscribe false makes this a fresh pull of the current release; nothing is watched or listened
  // to.
  return {.Namespace = ns, .FileGroup = group, .FileName = file_name, .Subscribe = false, .Mode = AgentMode};
}

// The bytes a write of `record` would put on disk.
std::string BytesOf(const model::FileConfigModel& record) {
  // A GBK file is written encoded, so comparing the raw content with the disk bytes would report
  // every GBK file as changed.
  return persistence::IsGbk(record.Persistent.Encoding) ? persistence::EncodeGbk(record.Content) : record.Content;
}

class Planner {
 public:
  explicit Planner(const model::AgentConfig& config) : config_(config) {}

  // A fetched release: written when the local copy differs from it.
  void Release(const model::FileConfigModel& record, std::uint64_t version) {
    const std::string key = KeyText(record);
    // Without a path there is no target to compare, so this counts as a failure rather than a
    // change.
    if (record.Persistent.Path.empty()) {
      plan_.failures.push_back(fmt::format("{}: its release names no path, nothing could be written", key));
      return;
    }
    const std::string target = model::LocalPath(record);
    // Policy is checked before the disk is read, so a refused target gives a note even when its
    // copy already matches.
    if (auto refused = policy::CheckRelease(config_.Policy, target, record.Persistent.PostCmd)) {
      plan_.notes.push_back(fmt::format("refuse {}: {} {}", target, key, *refused));
      return;
    }
    // Version 0 adds nothing; version 7 gives " (version 7)".
    const std::string version_text = version == 0 ? "" : fmt::format(" (version {})", version);
    auto local = ReadWholeFile(target);
    // A read that fails, for example on a missing file, falls through and plans a write.
    if (local.ok() && *local == BytesOf(record)) return;
    struct stat st {};
    // Only ENOENT counts as missing; a copy that exists but cannot be read is reported as
    // differing.
    const bool missing = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
    plan_.changes.push_back(fmt::format("write {}: {} {}{}", target, key,
                                        missing ? "is not on disk" : "differs from its release", version_text));
    // The post command is listed only when a write is planned, right after that write.
    if (!record.Persistent.PostCmd.empty()) {
      plan_.changes.push_back(fmt::format("run {}: post command {}", target, record.Persistent.PostCmd));
    }
  }

  void Delete(const std::string& path, const std::string& key, const char* reason) {
    struct stat st {};
    // lstat sees the link itself, so a dangling symlink still counts as present and can be
    // deleted.
    if (::lstat(path.c_str(), &st) != 0) return;  // nothing left to delete
    if (auto refused = policy::CheckDelete(config_.Policy, path)) {
      plan_.notes.push_back(fmt::format("refuse {}: {} {}", path, key, *refused));
      return;
    }
    plan_.changes.push_back(fmt::format("delete {}: {} {}", path, key, reason));
  }

  void Fail(std::string line) { plan_.failures.push_back(std::move(line)); }

  // Moves the plan out; call it once, at the end.
  DryRunPlan Take() { return std::move(plan_); }

 private:
  const model::AgentConfig& config_;
  DryRunPlan plan_;
};

void PlanFile(const persistence::DataDir& data, Planner& planner, ConfigSource& source, const model::FileKey& key) {
  auto file = source.FetchConfigFile(OneShot(key.Namespace, key.Group, key.FileName));
  if (!file.ok()) return planner.Fail(fmt::format("{}: {}", key.Text(), file.error()->Error()));
  model::FileConfigModel record = RecordOf(key.Namespace, key.Group, key.FileName, **file);
  switch ((*file)->GetReleaseState()) {
    case ReleaseState::kNotReleased: {
      // As the agent does: the copy its snapshot names goes.
      const persistence::FileSnapshotRead old = persistence::LoadFileSnapshot(data, record);
      // A snapshot that is missing, unreadable or has no path plans no delete.
      if (old.state == persistence::FileSnapshotRead::kFound && !old.record.Persistent.Path.empty()) {
        planner.Delete(model::LocalPath(old.record), key.Text(), "is not released on the centre");
      }
      return;
    }
    case ReleaseState::kUnknown:
      // No answer from the centre: its release state cannot be known.
      return planner.Fail(fmt::format("{}: {}", key.Text(), DescribeFetchFailure((*file)->GetLastFetchFailure())));
    case ReleaseState::kReleased:
      planner.Release(record, (*file)->GetVersion());
      return;
  }
}

void PlanGroup(const persistence::DataDir& data, Planner& planner, ConfigSource& source, const model::GroupKey& key) {
  auto group = source.FetchConfigGroup(
      {.Namespace = key.Namespace, .FileGroup = key.Group, .Subscribe = false, .Mode = AgentMode});
  if (!group.ok()) return planner.Fail(fmt::format("{}: {}", key.Text(), group.error()->Error()));
  const ConfigGroupFiles listed = (*group)->GetFiles();
  const FetchFailure failure = (*group)->GetLastFetchFailure();
  // A failed listing plans nothing for the group: no writes and no deletes.
  if (failure.Failed()) return planner.Fail(fmt::format("{}: {}", key.Text(), DescribeFetchFailure(failure)));
  std::set<std::string> names;
  bool complete = true;
  for (const auto& entry : listed.Files) {
    // The name is recorded before the containment check, so a listed file with an uncontained name
    // still keeps its snapshot entry from being deleted.
    names.insert(entry->FileName);
    if (!model::IsContainedName(entry->Namespace) || !model::IsContainedName(entry->FileGroup) ||
        !model::IsContainedName(entry->FileName)) {
      continue;  // the agent skips such names as well
    }
    const std::string file_key = entry->Namespace + "#" + entry->FileGroup + "#" + entry->FileName;
    auto file = source.FetchConfigFile(OneShot(entry->Namespace, entry->FileGroup, entry->FileName));
    // A file that is unfetchable or not released makes the listing incomplete, which later blocks
    // the group's deletes.
    if (!file.ok() || (*file)->GetReleaseState() != ReleaseState::kReleased) {
      complete = false;
      planner.Fail(
          fmt::format("{}: {}", file_key,
                      file.ok() ? DescribeFetchFailure((*file)->GetLastFetchFailure()) : file.error()->Error()));
      continue;
    }
    planner.Release(RecordOf(entry->Namespace, entry->FileGroup, entry->FileName, **file), entry->Version);
  }
  // Files that left the group are deleted when their group's snapshot names them.
  struct stat st {};
  const std::string snapshot_path = persistence::GroupSnapshotPath(data, key.Namespace, key.Group);
  // Deletes need a complete listing and an existing group snapshot; otherwise an unanswered file
  // would look like one that left.
  if (!complete || ::stat(snapshot_path.c_str(), &st) != 0) return;
  const auto previous = persistence::GetOldGroupSnapshot(data, key.Namespace, key.Group);
  if (!previous) return;
  for (const auto& [name, gone] : *previous) {
    // Names still listed are kept, and uncontained snapshot names are never turned into paths.
    if (names.count(name) > 0 || !model::IsContainedName(gone.FileName)) continue;
    planner.Delete(model::LocalPath(gone), KeyText(gone), "left its group");
  }
}

}  // namespace

DryRunPlan PlanDryRun(logger::Logger& log, const model::AgentConfig& config) {
  Planner planner(config);
  const persistence::DataDir data(log, config.DataDir);  // read, never written
  // A look, not a run: no statistics listener, and no change events told to the centre's gateway.
  model::AgentConfig client = config;
  // A dry run must not open the metrics listener or report events, so both are switched off in a
  // copy of the settings.
  client.MetricsAddress = model::kMetricsOff;
  client.DisableEventReport = true;
  auto source = ClientSource::Start(log, client);
  if (!source.ok()) {
    planner.Fail("client: " + source.error()->Error());
    return planner.Take();
  }
  std::set<std::string> groups(config.ConfigGroups.begin(), config.ConfigGroups.end());
  std::set<std::string> files;
  for (const auto& text : config.ConfigFiles) {
    auto key = model::FileKey::Parse(text);
    // A file inside a listed group is the group's, as when the agent runs.
    if (!key || groups.count(key->Of().Text()) > 0 || !files.insert(text).second) continue;
    PlanFile(data, planner, **source, *key);
  }
  std::set<std::string> planned;
  for (const auto& text : config.ConfigGroups) {
    auto key = model::GroupKey::Parse(text);
    // A group listed twice is planned once.
    if (key && planned.insert(text).second) PlanGroup(data, planner, **source, *key);
  }
  return planner.Take();
}

}  // namespace corvane::agent::subscribe
