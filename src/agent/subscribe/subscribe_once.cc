/*
 * Mirrors every listed file and group a single time with unsubscribed fetches. MirrorOnce starts
 * one client source, passes each file through MirrorFile, and updates the file or group snapshots
 * for what was written. It then waits for the post commands the writes started. Each failure
 * becomes one line in the summary, and a failed file does not stop the others.
 */
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "agent/args/converter.h"
#include "agent/command/background.h"
#include "agent/command/command.h"
#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/client_config.h"
#include "agent/subscribe/config_source.h"
#include "agent/subscribe/failure_cause.h"
#include "agent/subscribe/subscribe.h"
#include "corvane/api.h"

namespace corvane::agent::subscribe {
namespace {

// A one-shot fetch: no file object is kept or watched.
GetConfigFileRequest OneShot(const std::string& ns, const std::string& group, const std::string& file_name) {
  return {.Namespace = ns, .FileGroup = group, .FileName = file_name, .Subscribe = false, .Mode = AgentMode};
}

// Fetches and writes one file; the failure text, or empty.
std::string MirrorFile(ConfigSource& api, persistence::LocalRules& rules, const GetConfigFileRequest& request,
                       model::FileConfigModel* written) {
  // The "namespace#group#file" prefix for every failure line this function returns.
  const std::string name = fmt::format("{}#{}#{}", request.Namespace, request.FileGroup, request.FileName);
  auto file = api.FetchConfigFile(request);
  if (!file.ok()) return fmt::format("{}: {}", name, file.error()->Error());
  switch ((*file)->GetReleaseState()) {
    case ReleaseState::kNotReleased:
      return fmt::format("{}: not released on the centre", name);
    case ReleaseState::kUnknown:
      // The release state is unknown, so the reason is the last fetch failure rather than a
      // missing release.
      return fmt::format("{}: {}", name, DescribeFetchFailure((*file)->GetLastFetchFailure()));
    case ReleaseState::kReleased:
      break;
  }
  // A release with no content is reported as a failure, and nothing on disk is touched.
  if (!(*file)->HasContent()) return fmt::format("{}: released empty, nothing written", name);
  model::FileConfigModel record = RecordOf(request.Namespace, request.FileGroup, request.FileName, **file);
  LogPersistence(rules.log(), "fetched config file,", record);
  // Both a refused write and a failed one become failure lines. Only kWritten falls through.
  if (const auto outcome = persistence::WriteRecord(rules, record); outcome != persistence::WriteOutcome::kWritten)
    return fmt::format("{}: {}", name, DescribeWriteOutcome(outcome));
  *written = std::move(record);
  return {};
}

}  // namespace

OnceSummary MirrorOnce(logger::Logger& log, const model::AgentConfig& config) {
  OnceSummary summary;
  // The run's own policy and file options; the post commands it waits for use them too.
  persistence::LocalRules rules(log, config.DataDir);
  rules.Set(config);
  // One client context serves the files and the groups.
  auto source = ClientSource::Start(log, config);
  if (!source.ok()) {
    // Without a client nothing is fetched: the summary holds just this line and files_written
    // stays 0.
    summary.failures.push_back("client: " + source.error()->Error());
    return summary;
  }
  ConfigSource& files = **source;
  ConfigSource& groups = **source;
  if (!config.ConfigFiles.empty()) {
    for (const auto& request : args::ConvertArgsByFiles(config.ConfigFiles)) {
      model::FileConfigModel record;
      if (auto failure =
              MirrorFile(files, rules, OneShot(request.Namespace, request.FileGroup, request.FileName), &record);
          !failure.empty()) {
        summary.failures.push_back(std::move(failure));
        continue;
      }
      // Reached only after a successful write, so the snapshot records what is actually on disk.
      persistence::ModifyFileSnapshot(rules.data(), record);
      ++summary.files_written;
    }
  }
  if (!config.ConfigGroups.empty()) {
    for (const auto& request : args::ConvertArgsByGroup(config.ConfigGroups)) {
      const std::string name = request.Namespace + "#" + request.FileGroup;
      auto group = groups.FetchConfigGroup(request);
      if (!group.ok()) {
        summary.failures.push_back(fmt::format("{}: {}", name, group.error()->Error()));
        continue;
      }
      const ConfigGroupFiles listed = (*group)->GetFiles();
      if (!listed.Found) {
        // A group that was not found is reported with the fetch failure if there was one.
        // Otherwise it is reported as absent or empty on the centre.
        const FetchFailure failure = (*group)->GetLastFetchFailure();
        summary.failures.push_back(failure.Failed()
                                       ? fmt::format("{}: {}", name, DescribeFetchFailure(failure))
                                       : fmt::format("{}: not found on the centre, or no file released in it", name));
        continue;
      }
      // The previous record of every file stays unless it was rewritten, so
      // the snapshot keeps describing what is on disk.
      persistence::GroupSnapshot snapshot =
          persistence::GetOldGroupSnapshot(rules.data(), request.Namespace, request.FileGroup)
              .value_or(persistence::GroupSnapshot{});
      for (const auto& entry : listed.Files) {
        model::FileConfigModel record;
        auto failure = MirrorFile(files, rules, OneShot(entry->Namespace, entry->FileGroup, entry->FileName), &record);
        if (!failure.empty()) {
          summary.failures.push_back(std::move(failure));
          continue;
        }
        // Replaces the old record of the same file name. Files that failed keep their earlier
        // record.
        snapshot[record.FileName] = std::move(record);
        ++summary.files_written;
      }
      // Written even when every file failed; the snapshot then holds only the previous records.
      persistence::ModifyGroupSnapshot(rules.data(), snapshot, request.Namespace, request.FileGroup);
    }
  }
  // Every post command ends within the command limit; allow for the last one started.
  if (!rules.runs().Wait(command::DefaultCmdTimeout() + std::chrono::seconds(5))) {
    // This timeout line comes before any lines for post commands that have already failed.
    summary.failures.push_back("post commands still running after the command time limit");
  }
  // One line per failed post command, in the order Failed() lists them.
  for (const auto& cmd : rules.runs().Failed()) summary.failures.push_back("post command failed: " + cmd);
  return summary;
}

}  // namespace corvane::agent::subscribe
