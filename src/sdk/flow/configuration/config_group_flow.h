// ConfigGroupFlow: serves configuration groups and keeps them in step.
//
// Each group asked for gets one repository and one ConfigFileGroup object,
// shared by every later request for it. Groups are not long-polled: one
// synchronisation task lists every known group again each group_sync_interval
// and fires a change when a group's revision moved. All changes of a flow are
// fired on that task (a chain of timers and calls on the call pool, its
// changes on one strand), one after another.
//
//   auto flow = ConfigGroupFlow::New(connector, timings);         // task runs from here on
//   auto group = flow->GetConfigGroup("ns", "app");
//   if (group.ok()) (*group)->AddChangeListener(OnGroupChange);
//   flow->Destroy();                                              // or let it go out of scope
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
#include "sdk/flow/configuration/call_pool.h"
#include "sdk/flow/configuration/calls_in_flight.h"

namespace corvane::configuration {

class ConfigGroupRepo;

class ConfigGroupFlow {
 public:
  // Starts the synchronisation task at once.
  static std::unique_ptr<ConfigGroupFlow> New(std::shared_ptr<configconnector::ConfigConnector> connector,
                                              const ConfigFlowTimings& timings = {});

  ConfigGroupFlow(const ConfigGroupFlow&) = delete;
  ConfigGroupFlow& operator=(const ConfigGroupFlow&) = delete;
  ~ConfigGroupFlow();

  // As GetConfigGroupWithReq with Mode = SDKMode.
  SDKResult<std::shared_ptr<ConfigFileGroup>> GetConfigGroup(const std::string& ns, const std::string& group);

  // The shared object of the request's group; the first request creates it and
  // lists the group on the calling thread, and its Mode stays in force. Server
  // trouble does not fail the call (the object then knows no files); only a
  // destroyed flow does.
  SDKResult<std::shared_ptr<ConfigFileGroup>> GetConfigGroupWithReq(const GetConfigGroupRequest& request);

  // Stops the synchronisation task and waits for it, and for a first listing
  // in progress on another thread. A connector call in flight cannot be cut
  // short, so this waits for that call at most; pauses end at once and no new
  // round starts. Idempotent. From inside a group callback it only asks the
  // task to stop, since the task cannot wait for itself.
  void Destroy();

 private:
  ConfigGroupFlow(std::shared_ptr<configconnector::ConfigConnector> connector, const ConfigFlowTimings& timings);

  struct Pass;
  // The synchronisation task: passes one after the other on timers, while
  // at least one group is followed.
  void StartSyncTask();
  void ResumeTicksLocked() REQUIRES(fclock_);
  // How long until the first tick of the rhythm that comes after `after`.
  TaskGroup::Duration UntilNextTick(std::chrono::steady_clock::time_point after) const;
  // One pass: pull every repository known as it starts, up to kPassWidth at a
  // time: their sends and answers share wake-ups, where one after the other
  // each group cost the transport a round of its own.
  void SyncAll() EXCLUDES(fclock_, forgotten_mu_);
  void SyncNext(const std::shared_ptr<Pass>& pass);
  void PassEnded(const std::shared_ptr<Pass>& pass) EXCLUDES(fclock_);
  static constexpr std::size_t kPassWidth = 32;
  // Drops the groups whose objects lost their last listener. Not under fclock_:
  // a listener may be taken back inside a group callback.
  void DropForgotten() EXCLUDES(fclock_, forgotten_mu_);

  static std::string GroupKey(const std::string& ns, const std::string& group) { return ns + "@" + group; }

  RunContext cancel_;
  mutable SharedMutex fclock_;
  std::map<std::string, std::shared_ptr<ConfigFileGroup>> group_cache_ GUARDED_BY(fclock_);
  std::map<std::string, std::shared_ptr<ConfigGroupRepo>> repos_ GUARDED_BY(fclock_);
  bool ticking_ GUARDED_BY(fclock_) = false;  // a pass is armed or under way
  const std::shared_ptr<configconnector::ConfigConnector> connector_;
  const std::chrono::milliseconds sync_interval_;
  const BackOffOptions retry_backoff_;
  const BackOff::UnitRandom retry_random_;

  std::chrono::steady_clock::time_point sync_start_;  // the ticks' origin

  // Groups nobody listens to any more, with the repository that was listed, dropped before
  // the next pass or request. Reached by the objects' hooks, which may outlive the flow.
  struct Forgotten {
    Mutex mu;
    bool flow_alive GUARDED_BY(mu) = true;
    std::vector<std::pair<std::string, const ConfigGroupRepo*>> groups GUARDED_BY(mu);
  };
  const std::shared_ptr<Forgotten> forgotten_ = std::make_shared<Forgotten>();
  Mutex forgotten_mu_;  // one drop at a time

  // Listings under way whose answers arrive on gRPC's threads; Destroy waits for them.
  const std::shared_ptr<CallsInFlight> in_flight_ = std::make_shared<CallsInFlight>();

  // Last: started once everything above is in place. Group callbacks (which
  // fetch files) and a connector's blocking list calls run here, on the call
  // pool, not on the shared executor; shared with the pauses' timers, which
  // post the next attempt here.
  const std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>(CallPool());
  // Where the pulls of a pass fire their changes, one after the other.
  const std::shared_ptr<Strand> fires_ = std::make_shared<Strand>(*tasks_);
};

}  // namespace corvane::configuration
