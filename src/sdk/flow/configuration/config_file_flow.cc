#include "sdk/flow/configuration/config_file_flow.h"

#include <condition_variable>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/log.h"
#include "sdk/flow/configuration/default_config_file.h"

namespace corvane::configuration {

SDKResult<std::unique_ptr<ConfigFileFlow>> NewConfigFileFlow(
    std::shared_ptr<configconnector::ConfigConnector> connector, configfilter::Chain chain,
    const Configuration& configuration, events::EventReporterChain event_reporter_chain,
    const ConfigFlowTimings& timings, std::shared_ptr<HealthBoard> health) {
  auto run = std::make_shared<RunContext>();
  const ConfigLocalCacheConfig& cache = configuration.GetConfigFile().GetLocalCache();
  // The cache's own retry pauses end with the flow as well.
  auto handler = NewCachePersistHandler(cache.GetPersistDir(), cache.GetPersistMaxWriteRetry(),
                                        cache.GetPersistMaxReadRetry(), cache.GetPersistRetryInterval(),
                                        [run](std::chrono::nanoseconds pause) { (void)run->WaitFor(pause); });
  if (!handler.ok()) return Fail(handler.error());
  (*handler)->SetHealthBoard(std::move(health));

  auto context = std::make_shared<ConfigFileRepoContext>();
  context->connector = std::move(connector);
  context->chain = std::move(chain);
  context->client_labels = configuration.GetGlobal().GetClient().GetLabels();
  context->fallback_to_local_cache = cache.IsFallbackToLocalCache();
  context->persist_handler = std::shared_ptr<const CachePersistHandler>(std::move(handler).value());
  context->event_reporter_chain = std::move(event_reporter_chain);
  context->retry_delay_unit = timings.retry_delay_unit;
  context->retry_random = timings.retry_random;
  context->run = run;
  context->pull_calls = std::make_shared<PullCalls>();
  return std::unique_ptr<ConfigFileFlow>(new ConfigFileFlow(std::move(context), std::move(run), timings));
}

ConfigFileFlow::ConfigFileFlow(std::shared_ptr<const ConfigFileRepoContext> repo_context,
                               std::shared_ptr<RunContext> run, ConfigFlowTimings timings)
    : repo_context_(std::move(repo_context)), run_(std::move(run)), timings_(timings) {
  MutexLock lock(lifeline_->mu);
  lifeline_->flow = this;
}

ConfigFileFlow::~ConfigFileFlow() { Destroy(); }

// The outcome of one file's first pull, shared by every request that arrives while it runs.
struct ConfigFileFlow::FirstPull {
  Mutex mu;
  std::condition_variable done_cv;
  bool done GUARDED_BY(mu) = false;
  SDKResult<std::shared_ptr<ConfigFile>> result GUARDED_BY(mu) = Fail(NewSDKError(ErrCodeInvalidStateError, nullptr,
                                                                                  "SDK context has destroyed"));
  std::vector<FileDone> waiters GUARDED_BY(mu);  // asynchronous requests for the file

  // Only the first outcome counts (a pull ended by Destroy is finished by Destroy).
  void Finish(SDKResult<std::shared_ptr<ConfigFile>> outcome) {
    std::vector<FileDone> told;
    {
      MutexLock lock(mu);
      if (done) return;
      result = outcome;
      done = true;
      done_cv.notify_all();
      told.swap(waiters);
    }
    for (auto& waiter : told) waiter(outcome);
  }
  // Runs `waiter` with the outcome once there is one (at once when there is).
  void Then(FileDone waiter) {
    SDKResult<std::shared_ptr<ConfigFile>> outcome = Fail(SDKErrorPtr());
    {
      MutexLock lock(mu);
      if (!done) {
        waiters.push_back(std::move(waiter));
        return;
      }
      outcome = result;
    }
    waiter(std::move(outcome));
  }
  SDKResult<std::shared_ptr<ConfigFile>> Wait() {
    MutexLock lock(mu);
    lock.Wait(done_cv, [this]() REQUIRES(mu) { return done; });
    return result;
  }
};

SDKResult<std::shared_ptr<ConfigFile>> ConfigFileFlow::GetConfigFile(const GetConfigFileRequest& request) {
  auto metadata = std::make_shared<const DefaultConfigFileMetadata>(request.Namespace, request.FileGroup,
                                                                    request.FileName, request.Mode);
  const std::string key = ConfigFileCacheKey(*metadata);
  {
    ReaderMutexLock lock(fclock_);
    if (auto it = config_file_cache_.find(key); it != config_file_cache_.end()) return it->second;
  }

  // Two first requests for one file must end with one repository: the second
  // waits for the first one's pull (retries and fall-back included). Pulls of
  // other files are not held up meanwhile, so many files start in parallel.
  std::shared_ptr<FirstPull> first;
  std::shared_ptr<FirstPull> running;
  {
    WriterMutexLock lock(fclock_);
    if (auto it = config_file_cache_.find(key); it != config_file_cache_.end()) return it->second;
    if (auto it = first_pulls_.find(key); it != first_pulls_.end()) {
      running = it->second;
    } else {
      first = std::make_shared<FirstPull>();
      first_pulls_[key] = first;
    }
  }
  if (running) {
    auto outcome = running->Wait();
    if (!outcome.ok()) return outcome;
    {
      ReaderMutexLock lock(fclock_);
      if (auto it = config_file_cache_.find(key); it != config_file_cache_.end()) return it->second;
    }
    // The pull that ran was not subscribed and left nothing to share: this request starts over.
    return GetConfigFile(request);
  }

  SDKResult<std::shared_ptr<ConfigFile>> outcome = [&]() -> SDKResult<std::shared_ptr<ConfigFile>> {
    auto repo = ConfigFileRepo::New(metadata, repo_context_);
    if (!repo.ok()) return Fail(repo.error());
    return FinishFirstPull(request, key, metadata, *repo);
  }();
  if (!outcome.ok()) {
    WriterMutexLock lock(fclock_);
    first_pulls_.erase(key);
  }
  first->Finish(outcome);
  return outcome;
}

SDKResult<std::shared_ptr<ConfigFile>> ConfigFileFlow::FinishFirstPull(
    const GetConfigFileRequest& request, const std::string& key,
    const std::shared_ptr<const DefaultConfigFileMetadata>& metadata, const std::shared_ptr<ConfigFileRepo>& repo) {
  std::shared_ptr<ConfigFile> file = DefaultConfigFile::New(*metadata, repo, run_->Token(),
                                                            request.Subscribe ? UnwatchHook(key, repo.get()) : nullptr);
  WriterMutexLock lock(fclock_);
  first_pulls_.erase(key);
  if (request.Subscribe) {
    AddConfigFileToLongPollingPoolLocked(key, repo);
    config_file_cache_[key] = file;
    // The centre not reached (down, or silent past the deadline): nothing
    // would ever announce this file, so it is asked again until it answers.
    const ErrCode failure = repo->LastFetchFailure().Code;
    if (failure == ErrCodeNetworkError || failure == ErrCodeAPITimeoutError) RetryUnansweredPull(repo);
  }
  return file;
}

void ConfigFileFlow::GetConfigFileAsync(const GetConfigFileRequest& request, FileDone done) {
  auto metadata = std::make_shared<const DefaultConfigFileMetadata>(request.Namespace, request.FileGroup,
                                                                    request.FileName, request.Mode);
  const std::string key = ConfigFileCacheKey(*metadata);
  std::shared_ptr<FirstPull> first;
  std::shared_ptr<FirstPull> running;
  std::shared_ptr<ConfigFile> shared;
  bool destroyed = false;
  {
    WriterMutexLock lock(fclock_);
    if (auto it = config_file_cache_.find(key); it != config_file_cache_.end()) {
      shared = it->second;
    } else if (run_->IsDestroyed()) {
      destroyed = true;
    } else if (auto pulling = first_pulls_.find(key); pulling != first_pulls_.end()) {
      // As for GetConfigFile: a second first request for the file waits for the first one's outcome.
      running = pulling->second;
    } else {
      first = std::make_shared<FirstPull>();
      first_pulls_[key] = first;
    }
  }
  if (shared) {
    done(std::move(shared));
    return;
  }
  if (destroyed) {
    done(Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed")));
    return;
  }
  if (running) {
    running->Then([this, request, key, done = std::move(done)](SDKResult<std::shared_ptr<ConfigFile>> outcome) {
      if (!outcome.ok()) {
        done(std::move(outcome));
        return;
      }
      std::shared_ptr<ConfigFile> kept;
      {
        ReaderMutexLock lock(fclock_);
        if (auto it = config_file_cache_.find(key); it != config_file_cache_.end()) kept = it->second;
      }
      if (kept) {
        done(std::move(kept));
        return;
      }
      // The pull that ran was not subscribed and left nothing to share: this request starts over.
      GetConfigFileAsync(request, done);
    });
    return;
  }
  first->Then(std::move(done));
  auto repo = ConfigFileRepo::NewUnpulled(metadata, repo_context_);
  // The repository is held by the pull until it ends: nothing else knows it yet.
  repo->PullAsync(pulls_, ConfigFileRepo::PullMode::kOnce,
                  [this, request, key, metadata, repo, first](ConfigFileRepo::PullOutcome) {
                    first->Finish(FinishFirstPull(request, key, metadata, repo));
                  });
}

SDKStatus ConfigFileFlow::CreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                           const std::string& content) {
  return WriteConfigFile(WriteOp::kCreate, ns, group, name, content);
}

SDKStatus ConfigFileFlow::UpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                           const std::string& content) {
  return WriteConfigFile(WriteOp::kUpdate, ns, group, name, content);
}

SDKStatus ConfigFileFlow::PublishConfigFile(const std::string& ns, const std::string& group, const std::string& name) {
  return WriteConfigFile(WriteOp::kPublish, ns, group, name, "");
}

SDKStatus ConfigFileFlow::WriteConfigFile(WriteOp op, const std::string& ns, const std::string& group,
                                          const std::string& name, const std::string& content) {
  const DefaultConfigFileMetadata metadata(ns, group, name, SDKMode);
  if (auto checked = CheckConfigFileMetadata(&metadata); !checked.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, checked.error(), ""));
  }
  configconnector::ConfigFileRecord file;
  file.Namespace = ns;
  file.FileGroup = group;
  file.FileName = name;
  if (op != WriteOp::kPublish) file.SetContent(content);

  configconnector::ConfigConnector& connector = *repo_context_->connector;
  WriterMutexLock lock(fclock_);
  SDKResult<configconnector::ConfigFileResponse> response = op == WriteOp::kCreate ? connector.CreateConfigFile(file)
                                                            : op == WriteOp::kUpdate
                                                                ? connector.UpdateConfigFile(file)
                                                                : connector.PublishConfigFile(file);
  if (!response.ok()) return Fail(response.error());
  if (response->Code == configconnector::kExecuteSuccess) return {};

  const char* verb = op == WriteOp::kCreate ? "create" : op == WriteOp::kUpdate ? "update" : "publish";
  const std::string detail =
      fmt::format("failed to {} config file. namespace = {}, fileGroup = {}, fileName = {}, response code = {}", verb,
                  ns, group, name, response->Code);
  log::Base()->Infof("[Config] {}", detail);
  return Fail(NewSDKError(ErrCodeInternalError, nullptr, "{}", detail));
}

void ConfigFileFlow::RetryUnansweredPull(const std::shared_ptr<ConfigFileRepo>& repo) {
  repo->PullAsync(pulls_, ConfigFileRepo::PullMode::kUntilAnswered, [](ConfigFileRepo::PullOutcome) {});
}

void ConfigFileFlow::Destroy() {
  {
    // Waits for a hook under way: it uses the pool, which goes with the flow.
    MutexLock lock(lifeline_->mu);
    lifeline_->flow = nullptr;
  }
  bool started = false;
  {
    MutexLock lock(task_mu_);
    run_->Destroy();
    started = long_polling_task_started_;
  }
  if (started) {
    repo_context_->connector->CancelWatches();
    // A cancelled watch answers at once; its answer only posts to the (closing) task.
    MutexLock lock(task_mu_);
    lock.Wait(watch_done_, [this]() REQUIRES(task_mu_) { return watches_in_flight_ == 0; });
  }
  // Pulls in flight end at once instead of waiting out a silent centre.
  repo_context_->connector->CancelPulls();
  repo_context_->pull_calls->CloseAndWait();
  // From a change listener this returns without waiting for the listener's own round.
  tasks_.Close();
  pulls_->Close();
  // First pulls that will never end now (their pauses and answers were dropped) tell their waiters.
  std::unordered_map<std::string, std::shared_ptr<FirstPull>> unfinished;
  {
    WriterMutexLock lock(fclock_);
    unfinished.swap(first_pulls_);
  }
  for (auto& [key, first] : unfinished) {
    first->Finish(Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed")));
  }
  MutexLock lock(task_mu_);
  if (started && !long_polling_stop_logged_) {
    long_polling_stop_logged_ = true;
    log::Base()->Infof("[Config] long polling task stopped");
  }
}

}  // namespace corvane::configuration
