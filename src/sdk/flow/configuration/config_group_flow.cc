#include "sdk/flow/configuration/config_group_flow.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/log.h"
#include "sdk/flow/configuration/config_group_repo.h"
#include "sdk/flow/configuration/default_config_group.h"

namespace corvane::configuration {

std::unique_ptr<ConfigGroupFlow> ConfigGroupFlow::New(std::shared_ptr<configconnector::ConfigConnector> connector,
                                                      const ConfigFlowTimings& timings) {
  return std::unique_ptr<ConfigGroupFlow>(new ConfigGroupFlow(std::move(connector), timings));
}

ConfigGroupFlow::ConfigGroupFlow(std::shared_ptr<configconnector::ConfigConnector> connector,
                                 const ConfigFlowTimings& timings)
    : connector_(std::move(connector)),
      sync_interval_(std::max(timings.group_sync_interval, std::chrono::milliseconds(1))),
      retry_backoff_(timings.RetryBackOff()),
      retry_random_(timings.retry_random) {
  StartSyncTask();
}

ConfigGroupFlow::~ConfigGroupFlow() { Destroy(); }

SDKResult<std::shared_ptr<ConfigFileGroup>> ConfigGroupFlow::GetConfigGroup(const std::string& ns,
                                                                            const std::string& group) {
  return GetConfigGroupWithReq(GetConfigGroupRequest{.Namespace = ns, .FileGroup = group, .Mode = SDKMode});
}

SDKResult<std::shared_ptr<ConfigFileGroup>> ConfigGroupFlow::GetConfigGroupWithReq(
    const GetConfigGroupRequest& request) {
  const std::string key = GroupKey(request.Namespace, request.FileGroup);
  if (!tasks_->InCallback()) {
    // A group let go a moment ago is listed afresh, not handed back silent.
    DropForgotten();
  } else {
    // Inside a pass the groups cannot be dropped: a group asked for again stays listed instead.
    MutexLock lock(forgotten_->mu);
    std::erase_if(forgotten_->groups, [&key](const auto& forgotten) { return forgotten.first == key; });
  }
  {
    ReaderMutexLock lock(fclock_);
    if (const auto it = group_cache_.find(key); it != group_cache_.end()) return it->second;
  }

  WriterMutexLock lock(fclock_);
  if (const auto it = group_cache_.find(key); it != group_cache_.end()) return it->second;
  if (cancel_.IsDestroyed()) return Fail(GroupFlowDestroyedError());

  auto repo = ConfigGroupRepo::New(request.Namespace, request.FileGroup, request.Mode, connector_, cancel_,
                                   retry_backoff_, retry_random_);
  if (!repo.ok()) return Fail(repo.error());
  repos_.emplace(key, *repo);
  ResumeTicksLocked();
  // The object registers only now, so the first answer is stored without an
  // event and GetFiles() shows it at once.
  std::shared_ptr<ConfigFileGroup> group =
      DefaultConfigGroup::New(*repo, [forgotten = forgotten_, key, listed = repo->get()] {
        MutexLock hold(forgotten->mu);
        if (forgotten->flow_alive) forgotten->groups.emplace_back(key, listed);
      });
  group_cache_.emplace(key, group);
  return group;
}

void ConfigGroupFlow::Destroy() {
  {
    MutexLock lock(forgotten_->mu);
    forgotten_->flow_alive = false;
  }
  cancel_.Destroy();
  // From inside a group callback this only stops later rounds: the round cannot wait for itself.
  const bool in_round = tasks_->InCallback();
  tasks_->Close();
  if (in_round) {
    in_flight_->Close();  // a round waits for its own listing: none is in flight here
    return;
  }
  // Listings whose answers are handled on gRPC's threads, outside the task group.
  in_flight_->CloseAndWait();
  // A first listing on a requesting thread holds the write lock; once we get
  // it, that listing has given up and no pull of this flow runs any more.
  WriterMutexLock barrier(fclock_);
}

// The groups of one pass, listed up to kPassWidth at a time.
struct ConfigGroupFlow::Pass {
  std::vector<std::weak_ptr<ConfigGroupRepo>> repos;  // the flow owns them
  std::chrono::steady_clock::time_point taken;
  Mutex mu;
  std::size_t next GUARDED_BY(mu) = 0;     // the first repository not yet asked
  std::size_t running GUARDED_BY(mu) = 0;  // pulls under way
  bool launching GUARDED_BY(mu) = false;   // a thread is starting pulls
  bool ended GUARDED_BY(mu) = false;       // every pull is done and the pass ended
};

void ConfigGroupFlow::StartSyncTask() {
  // The rhythm runs from here; the ticks themselves wait for a first group.
  sync_start_ = std::chrono::steady_clock::now();
}

TaskGroup::Duration ConfigGroupFlow::UntilNextTick(std::chrono::steady_clock::time_point after) const {
  const auto next_tick = sync_start_ + ((after - sync_start_) / sync_interval_ + 1) * sync_interval_;
  return std::max<TaskGroup::Duration>(next_tick - std::chrono::steady_clock::now(), TaskGroup::Duration::zero());
}

void ConfigGroupFlow::ResumeTicksLocked() {
  if (ticking_) return;
  // A pass without groups would only wake the process: the ticks stop while
  // none is followed and resume, in the same rhythm, with the next one.
  ticking_ = tasks_->After(UntilNextTick(std::chrono::steady_clock::now()), [this] { SyncAll(); });
}

void ConfigGroupFlow::DropForgotten() {
  MutexLock drop(forgotten_mu_);
  std::vector<std::pair<std::string, const ConfigGroupRepo*>> groups;
  {
    MutexLock lock(forgotten_->mu);
    groups.swap(forgotten_->groups);
  }
  if (groups.empty()) return;
  WriterMutexLock lock(fclock_);
  for (const auto& [key, repo] : groups) {
    // A later request may have listed the group again with a repository of its own.
    auto it = repos_.find(key);
    if (it == repos_.end() || it->second.get() != repo) continue;
    log::Base()->Infof("[Config][Group] stop listing group {}: no listener left", key);
    repos_.erase(it);
    group_cache_.erase(key);
  }
}

void ConfigGroupFlow::SyncAll() {
  if (cancel_.IsDestroyed()) return;
  DropForgotten();
  auto pass = std::make_shared<Pass>();
  pass->taken = std::chrono::steady_clock::now();
  {
    // A group first asked for while the pass runs joins the next one.
    ReaderMutexLock lock(fclock_);
    pass->repos.reserve(repos_.size());
    for (const auto& [key, repo] : repos_) pass->repos.push_back(repo);
  }
  SyncNext(pass);
}

void ConfigGroupFlow::SyncNext(const std::shared_ptr<Pass>& pass) {
  // One thread at a time starts pulls, in a loop rather than a recursion: a
  // pull that ends while it is being started (its answer came at once, or
  // the flow is going) only counts itself out, and the loop goes on, so a
  // pass over many groups keeps a flat stack.
  {
    MutexLock lock(pass->mu);
    if (pass->launching || pass->ended) return;
    pass->launching = true;
  }
  for (;;) {
    std::shared_ptr<ConfigGroupRepo> repo;
    {
      MutexLock lock(pass->mu);
      if (cancel_.IsDestroyed()) {
        pass->launching = false;
        return;
      }
      if (pass->next == pass->repos.size() || pass->running >= kPassWidth) {
        pass->launching = false;
        if (pass->running > 0 || pass->next < pass->repos.size()) return;
        pass->ended = true;
        break;
      }
      repo = pass->repos[pass->next++].lock();
      if (!repo) continue;
      ++pass->running;
    }
    // Pauses between failed attempts are timers, and no thread waits for an
    // answer: an unchanged list is dealt with on the thread that brought it.
    repo->PullAsync(tasks_, fires_, in_flight_, cancel_, [this, pass](const SDKStatus& st) {
      if (cancel_.IsDestroyed()) return;
      if (!st.ok()) log::Base()->Errorf("[Config] pull config grup error. error={}", st.error()->Error());
      {
        MutexLock lock(pass->mu);
        --pass->running;
      }
      SyncNext(pass);
    });
  }
  PassEnded(pass);
}

void ConfigGroupFlow::PassEnded(const std::shared_ptr<Pass>& pass) {
  if (cancel_.IsDestroyed()) return;
  if (!tasks_->InCallback()) {
    // On a transport thread: a first listing may hold fclock_ for a while,
    // and gRPC's threads must not wait for it.
    (void)tasks_->Post([this, pass] { PassEnded(pass); });
    return;
  }
  // Like a ticker with room for one tick: of the ticks that fell during the
  // pass one is kept (the next pass then starts at once) and the rest are
  // dropped, and the rhythm stays aligned to the start.
  WriterMutexLock lock(fclock_);
  if (repos_.empty()) {
    ticking_ = false;  // the next group asked for resumes them
    return;
  }
  (void)tasks_->After(UntilNextTick(pass->taken), [this] { SyncAll(); });
}

}  // namespace corvane::configuration
