// ConfigFileFlow: turns file requests into ConfigFile objects and keeps the
// subscribed ones up to date.
//
// Every request gets an object backed by a repository that has pulled the file
// once (ConfigFileRepo). A subscribed file's object is kept and shared by every
// later subscribed request for the same file, and its repository joins the
// long-polling pool: a task started after the first subscription watches all
// of them (long_polling.h). Create, update and publish go straight to the
// connector.
//
//   auto flow = NewConfigFileFlow(connector, chain, configuration, reporters);
//   if (!flow.ok()) return Fail(flow.error());
//   auto file = (*flow)->GetConfigFile({.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml",
//                                       .Subscribe = true, .Mode = AgentMode});
//   ...
//   (*flow)->Destroy();   // stops the long-polling task and waits for it
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/configuration.h"
#include "corvane/config_file.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/client_timings.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/configfilter/config_filter.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/flow/configuration/config_file_repo.h"
#include "sdk/flow/configuration/long_polling.h"
#include "sdk/model/health_board.h"

namespace corvane::configuration {

class ConfigFileFlow {
 public:
  ~ConfigFileFlow();
  ConfigFileFlow(const ConfigFileFlow&) = delete;
  ConfigFileFlow& operator=(const ConfigFileFlow&) = delete;

  // Never fails for an unreachable or failing centre: the object then holds
  // the cached release (when falling back is allowed) or no content. The first
  // request for a file blocks other first requests while it pulls.
  SDKResult<std::shared_ptr<ConfigFile>> GetConfigFile(const GetConfigFileRequest& request);

  // The same without a thread waiting for the centre: the first pull's
  // attempts are asynchronous calls (a bounded number in flight per flow) and
  // its pauses are timers. `done` gets what GetConfigFile would have returned,
  // once, on an executor worker or on the calling thread when the answer is at
  // hand; after Destroy it gets "SDK context has destroyed".
  using FileDone = std::function<void(SDKResult<std::shared_ptr<ConfigFile>>)>;
  void GetConfigFileAsync(const GetConfigFileRequest& request, FileDone done);

  SDKStatus CreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                             const std::string& content);
  SDKStatus UpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                             const std::string& content);
  SDKStatus PublishConfigFile(const std::string& ns, const std::string& group, const std::string& name);

  // Stops the long-polling task and waits for it, cancelling a held watch call
  // through the connector's CancelWatches. Idempotent; also
  // run by the destructor. Called from a change listener (that is, from the
  // task itself) it only tells the task to stop.
  void Destroy();

 private:
  friend SDKResult<std::unique_ptr<ConfigFileFlow>> NewConfigFileFlow(std::shared_ptr<configconnector::ConfigConnector>,
                                                                      configfilter::Chain, const Configuration&,
                                                                      events::EventReporterChain,
                                                                      const ConfigFlowTimings&,
                                                                      std::shared_ptr<HealthBoard>);

  ConfigFileFlow(std::shared_ptr<const ConfigFileRepoContext> repo_context, std::shared_ptr<RunContext> run,
                 ConfigFlowTimings timings);

  enum class WriteOp { kCreate, kUpdate, kPublish };
  SDKStatus WriteConfigFile(WriteOp op, const std::string& ns, const std::string& group, const std::string& name,
                            const std::string& content);

  // Long polling (long_polling.cc). The caller holds fclock_ for writing.
  void AddConfigFileToLongPollingPoolLocked(const std::string& key, const std::shared_ptr<ConfigFileRepo>& repo)
      REQUIRES(fclock_);
  // The file's object lost its last listener: the file leaves the pool (and the
  // shared objects) unless a later subscription put another repository there.
  void RemoveConfigFileFromLongPollingPool(const std::string& key, const ConfigFileRepo* repo) EXCLUDES(fclock_);
  // What a file object calls when nobody listens to it any more; harmless once the flow is gone.
  std::function<void()> UnwatchHook(const std::string& key, const ConfigFileRepo* repo) const;
  void StartLongPollingTask() EXCLUDES(task_mu_);
  // What a round sends: every watched file with its announced version. The
  // entries share the repositories' names, so a round over thousands of files
  // copies no text.
  std::shared_ptr<const configconnector::WatchedFiles> WatchList() const EXCLUDES(fclock_);
  // The same as records, for a connector that only takes those.
  static std::vector<std::shared_ptr<configconnector::ConfigFileRecord>> WatchRecords(
      const configconnector::WatchedFiles& files);
  // One round: sends the watch; its answer is handled by AfterLongPolling, which schedules the next round.
  void DoLongPolling() EXCLUDES(fclock_, task_mu_);
  void AfterLongPolling(const SDKResult<configconnector::ConfigFileResponse>& answer);
  // `next` gets false when the round failed and the next one waits for the failure pause.
  void HandleLongPollingAnswer(const SDKResult<configconnector::ConfigFileResponse>& answer,
                               std::function<void(bool)> next) EXCLUDES(fclock_);
  // A subscribed file whose first pull could not reach the centre is pulled
  // again, with the repository's growing pauses, until the centre answers:
  // long polling would never announce a file that has no release, nor one the
  // centre holds at the version the file fell back to.
  void RetryUnansweredPull(const std::shared_ptr<ConfigFileRepo>& repo);
  // Makes the file object for a repository whose first pull is over, and keeps it when subscribed.
  SDKResult<std::shared_ptr<ConfigFile>> FinishFirstPull(
      const GetConfigFileRequest& request, const std::string& key,
      const std::shared_ptr<const DefaultConfigFileMetadata>& metadata, const std::shared_ptr<ConfigFileRepo>& repo)
      EXCLUDES(fclock_);

  const std::shared_ptr<const ConfigFileRepoContext> repo_context_;  // connector, chain, settings, cache, reporters
  // The stop signal of the long-polling task; repositories and objects share it
  // so that their pauses and queue puts end with the flow too.
  const std::shared_ptr<RunContext> run_;
  const ConfigFlowTimings timings_;

  mutable SharedMutex fclock_;
  std::unordered_map<std::string, std::shared_ptr<ConfigFile>> config_file_cache_ GUARDED_BY(fclock_);
  // The long-polling pool: every subscribed file's repository and the highest version announced for it.
  struct Watched {
    std::shared_ptr<ConfigFileRepo> repo;
    std::uint64_t notified = 0;
  };
  std::unordered_map<std::string, Watched> watched_ GUARDED_BY(fclock_);
  // First pulls under way, by file: a second request for the file waits for the
  // first one's outcome, while first pulls of different files run side by side.
  struct FirstPull;
  std::unordered_map<std::string, std::shared_ptr<FirstPull>> first_pulls_ GUARDED_BY(fclock_);

  Mutex task_mu_;  // taken after fclock_ when both are needed
  // The task starts once, never again.
  bool long_polling_task_started_ GUARDED_BY(task_mu_) = false;
  bool long_polling_stop_logged_ GUARDED_BY(task_mu_) = false;
  int watches_in_flight_ GUARDED_BY(task_mu_) = 0;  // asynchronous watches not yet answered
  std::condition_variable watch_done_;
  // The long-polling task: its rounds run one at a time on the process's executor.
  TaskGroup tasks_;
  // File objects outlive the flow (callers hold them); their unwatch hooks
  // reach the flow through this, which Destroy empties.
  struct Lifeline {
    Mutex mu;
    ConfigFileFlow* flow GUARDED_BY(mu) = nullptr;
  };
  const std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
  // Where asynchronous pulls handle their answers and pauses; nothing there
  // waits for the centre (PullCalls sends the calls), so the shared executor
  // serves it. Shared with the pulls' pause timers, which post the next attempt here.
  const std::shared_ptr<TaskGroup> pulls_ = std::make_shared<TaskGroup>();
};

// Creates the cache handler from config.localCache (its failure is the flow's)
// and an empty flow. The chain and the reporters are used in the given order;
// `health` (may be null) hears the cache turning unwritable and writable again.
SDKResult<std::unique_ptr<ConfigFileFlow>> NewConfigFileFlow(
    std::shared_ptr<configconnector::ConfigConnector> connector, configfilter::Chain chain,
    const Configuration& configuration, events::EventReporterChain event_reporter_chain,
    const ConfigFlowTimings& timings = {}, std::shared_ptr<HealthBoard> health = nullptr);

}  // namespace corvane::configuration
