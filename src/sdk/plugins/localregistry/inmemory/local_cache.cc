/*
 * Keeps the registry's CacheObject per ServiceEventKey in a map guarded by map_mu_, serves reads
 * from it, and creates entries on the first load, which registers the entry with the server
 * connector as the handler for its key. Init reads the configuration and looks up plugins; Start,
 * which needs Init first, loads the backup files and starts the timers for batched persisting,
 * expiry of idle entries and logging of entries still without value. Backup writes are queued per
 * file name in persist_tasks_ and persist_retries_ under tasks_mu_. Destroy marks run_ destroyed,
 * which ends write loops between files, and closes the timer group.
 */
#include "sdk/plugins/localregistry/inmemory/local_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <utility>

#include "corvane/base/duration_text.h"
#include "corvane/base/mutex.h"
#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/log.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/plugin_proxy.h"
#include "sdk/contracts/registry.h"
#include "sdk/model/file_paths.h"
#include "sdk/model/pb/discover_message.h"

namespace corvane::localregistry {
namespace {

// Services of this namespace without plugin values of their own get only the dstMetaRouter router
// (see PluginValuesOf).
constexpr std::string_view kCorvaneNamespace = "Corvane";

// A point in time as the logs show one: "2006-01-02 15:04:05.123456789 +0800 CST",
// the fraction without trailing zeros.
std::string TimeText(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // For 1.12345 s past a whole second, nanos is 123450000, and the fraction ".123450000" loses its
  // trailing zeros to become ".12345"; an exact second prints no fraction.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  // Before the epoch the cast truncates toward zero, leaving a negative remainder; it is then
  // shown as no fraction.
  if (nanos < 0) nanos = 0;
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&whole, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  std::string fraction;
  if (nanos > 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  char zone[32];
  // The numeric UTC offset, then the zone abbreviation, both for local time.
  std::strftime(zone, sizeof(zone), "%z %Z", &local);
  return std::string(date) + fraction + " " + zone;
}

std::shared_ptr<const ServiceInstances> AsInstances(const std::shared_ptr<const RegistryValue>& value) {
  return std::dynamic_pointer_cast<const ServiceInstances>(value);
}

// The value as a `T`, taking over its reference; null when it is none.
template <typename T>
std::shared_ptr<const T> TakeAs(std::shared_ptr<const RegistryValue>&& value) {
  // The aliasing constructor shares the original control block while pointing at the typed object,
  // so the result keeps the value alive.
  const auto* typed = dynamic_cast<const T*>(value.get());
  return typed != nullptr ? std::shared_ptr<const T>(std::move(value), typed) : nullptr;
}

}  // namespace

// Destroy returns at once when already destroyed, so an earlier Destroy call makes this a no-op.
LocalCache::~LocalCache() { (void)Destroy(); }

SDKStatus LocalCache::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  plugins_ = ctx.Plugins;
  const LocalCacheConfigImpl& cache = ctx.Config->GetConsumer().GetLocalCache();
  persist_dir_ = ReplaceHomeVar(cache.GetPersistDir());
  persist_enable_ = cache.IsPersistEnable();
  service_refresh_interval_ = cache.GetServiceRefreshInterval();
  service_expire_time_ = cache.GetServiceExpireTime();
  start_use_file_cache_ = cache.GetStartUseFileCache();
  cache_from_persist_available_interval_ = cache.GetPersistAvailableInterval();
  log::Base()->Infof("LocalCache Real persistDir:{}", persist_dir_);
  if (plugins_ != nullptr) {
    const std::string& protocol = ctx.Config->GetGlobal().GetServerConnector().GetProtocol();
    auto connector = plugins_->GetPluginAs<ServerConnector>(TypeServerConnector, protocol);
    if (connector.ok()) {
      connector_ = std::move(connector).value();
    } else {
      // Beside a local agent the connector stands aside; loads then fail instead of the whole context.
      log::Base()->Warnf("fail to lookup plugin {}, error {}", protocol, connector.error()->Error());
    }
  }
  // Built whether or not persisting is on, because LoadCacheFromFiles and LoadPersistedMessage
  // read through it.
  persist_ =
      std::make_unique<CachePersistHandler>(persist_dir_, cache.GetPersistMaxWriteRetry(),
                                            cache.GetPersistMaxReadRetry(), cache.GetPersistRetryInterval(), run_);
  if (persist_enable_) {
    // The directory is created or checked only when persisting; a bad directory then fails Init.
    if (auto dir = EnsureAndVerifyDir(persist_dir_); !dir.ok()) {
      return Fail(NewSDKError(ErrCodeAPIInvalidConfig, dir.error(), "fail to init cachePersistHandler"));
    }
  }
  const ServerServices services = GetServerServices(*ctx.Config);
  for (const auto& [type, service] : services.All()) {
    // Maps each server service key to its cluster type and refresh interval; LoadRemoteValue uses
    // this to redirect their fetches.
    server_services_set_[service.ServiceKey] = {service.ClusterType, service.ClusterConfig.GetRefreshInterval()};
  }
  // Yields null when there is no plugin manager or the lookup fails, so an absent plugin is simply
  // left out of the values below.
  auto lookup = [this](PluginType type, const std::string& name) -> std::shared_ptr<Plugin> {
    if (plugins_ == nullptr) return nullptr;
    auto plugin = plugins_->GetPlugin(type, name);
    if (!plugin.ok()) {
      log::Base()->Errorf("fail to lookup plugin {}, error {}", name, plugin.error()->Error());
      return nullptr;
    }
    return *plugin;
  };
  for (const auto& [key, cluster] : server_services_set_) {
    SvcPluginValues values;
    // Routers keep this order, dstMetaRouter before nearbyBasedRouter, each only if found.
    for (const char* name : {"dstMetaRouter", "nearbyBasedRouter"}) {
      if (auto router = std::dynamic_pointer_cast<ServiceRouter>(lookup(TypeServiceRouter, name))) {
        values.Routers.push_back(std::move(router));
      }
    }
    if (auto lb = DefaultServerServiceToLoadBalancer.find(cluster.first);
        lb != DefaultServerServiceToLoadBalancer.end()) {
      // A load balancer is set only for cluster types with a default in
      // DefaultServerServiceToLoadBalancer; a plugin that is not a LoadBalancer leaves it null.
      values.Loadbalancer = std::dynamic_pointer_cast<LoadBalancer>(lookup(TypeLoadBalancer, lb->second));
    }
    svc_to_plugin_values_[key] = std::move(values);
  }
  SvcPluginValues corvane_values;
  if (auto router = std::dynamic_pointer_cast<ServiceRouter>(lookup(TypeServiceRouter, "dstMetaRouter"))) {
    corvane_values.Routers.push_back(std::move(router));
  }
  namespace_to_plugin_values_[std::string(kCorvaneNamespace)] = std::move(corvane_values);
  return {};
}

SDKStatus LocalCache::Start() {
  // The exchange makes a second Start, or one after Destroy, return without doing anything.
  if (run_.IsDestroyed() || started_.exchange(true)) return {};
  // Entries from backup files are in the map before any timer runs; each counts its idle time from
  // its load.
  LoadCacheFromFiles();
  if (persist_enable_) {
    {
      MutexLock lock(tasks_mu_);
      // Tasks filed before Start were only queued, because AddPersistTask arms nothing until then;
      // the first batch is armed here.
      if (!persist_tasks_.empty()) ArmPersistBatchLocked();
    }
    // Half the expire time, capped at kMaxExpireSweepInterval: an expire time of 10 s sweeps every
    // 5 s when the cap is larger. A zero or negative expire time falls back to the cap.
    auto sweep = std::min<Duration>(service_expire_time_ / 2, kMaxExpireSweepInterval);
    if (sweep <= Duration::zero()) sweep = kMaxExpireSweepInterval;
    const auto sweep_interval = std::chrono::duration_cast<TaskGroup::Duration>(sweep);
    // Returning the interval schedules the next run; the sweep runs only when persisting is on.
    tasks_.Repeat(sweep_interval, [this, sweep_interval]() -> std::optional<TaskGroup::Duration> {
      EliminateExpiredCache();
      return sweep_interval;
    });
  }
  tasks_.Repeat(kServiceMapLogInterval, [this]() -> std::optional<TaskGroup::Duration> {
    LogServiceMap();
    return std::chrono::duration_cast<TaskGroup::Duration>(kServiceMapLogInterval);
  });
  return {};
}

SDKStatus LocalCache::Destroy() {
  if (run_.IsDestroyed()) return {};
  // Marked destroyed before the timers close, so a write loop already running stops at its next
  // file.
  run_.Destroy();
  tasks_.Close();
  if (started_.load()) {
    if (persist_enable_) log::Base()->Infof("eliminateExpiredCache of inmemory localRegistry has been terminated");
    log::Base()->Infof("logServiceMap of inmemory localRegistry has been terminated");
  }
  return {};
}

std::shared_ptr<CacheObject> LocalCache::FindObject(const ServiceEventKey& key) const {
  ReaderMutexLock lock(map_mu_);
  auto it = service_map_.find(key);
  return it == service_map_.end() ? nullptr : it->second;
}

// ---- reads ----

LocalCache::EntryRead LocalCache::ReadEntry(const EventKeyRef& key, bool visit) const {
  // Value and flags are read under one shared lock from the one object found. Visit only updates
  // an atomic, which the shared lock allows.
  EntryRead read;
  ReaderMutexLock lock(map_mu_);
  auto it = service_map_.find(key);
  if (it == service_map_.end() || !it->second) return read;
  CacheObject& object = *it->second;
  if (visit) object.Visit();
  read.Found = true;
  read.Value = object.LoadValue();
  read.RemoteUpdated = object.hasRemoteUpdated.load();
  read.PersistAvailable = object.cachePersistentAvailable.load();
  read.RemoteError = object.hasRemoteError.load();
  return read;
}

ServiceInstancesPtr LocalCache::GetInstances(const ServiceKey& key, bool include_cache, bool is_internal_request) {
  // Internal requests do not count as visits, so they do not keep an entry from expiring.
  auto entry = ReadEntry(EventKeyRef{key, EventInstances}, !is_internal_request);
  if (!entry.Found) return EmptyServiceInstances();
  auto value = TakeAs<ServiceInstances>(std::move(entry.Value));
  if (!value) return EmptyServiceInstances();
  // Visible when the server has answered, when the caller accepts cached values, or when the file
  // cache is enabled and this entry's file was recent enough at load; otherwise the caller gets an
  // empty set.
  if (entry.RemoteUpdated || include_cache || (start_use_file_cache_ && entry.PersistAvailable)) return value;
  return EmptyServiceInstances();
}

ServiceRulePtr LocalCache::GetRule(const ServiceEventKey& key, bool include_cache) {
  return GetRule(EventKeyRef{key.ServiceKey, key.Type}, include_cache);
}

ServiceRulePtr LocalCache::GetRule(const EventKeyRef& key, bool include_cache) {
  auto entry = ReadEntry(key, true);
  // A missing entry and a value of the wrong type both give an empty rule; only the latter carries
  // the remote-error flag.
  if (!entry.Found) return EmptyServiceRule(key.Type, false);
  auto value = TakeAs<ServiceRule>(std::move(entry.Value));
  if (!value) return EmptyServiceRule(key.Type, entry.RemoteError);
  if (entry.RemoteUpdated || include_cache || (start_use_file_cache_ && entry.PersistAvailable)) return value;
  return EmptyServiceRule(key.Type, false);
}

ServiceRulePtr LocalCache::GetServiceRouteRule(const ServiceKey& key, bool include_cache) {
  return GetRule(EventKeyRef{key, EventRouting}, include_cache);
}

ServiceRulePtr LocalCache::GetServiceRateLimitRule(const ServiceKey& key, bool include_cache) {
  return GetRule(EventKeyRef{key, EventRateLimiting}, include_cache);
}

ServiceRulePtr LocalCache::GetServiceRule(const ServiceEventKey& key, bool include_cache) {
  return GetRule(key, include_cache);
}

// There is no backup-file allowance here: without a server answer the value shows only with
// include_cache.
ServicesValuePtr LocalCache::GetServicesByMeta(const ServiceKey& key, bool include_cache) {
  auto object = FindObject(ServiceEventKey{key, EventServices});
  if (!object) return EmptyServices();
  object->Visit();
  auto value = std::dynamic_pointer_cast<const ServicesValue>(object->LoadValue());
  if (value && (object->hasRemoteUpdated.load() || include_cache)) return value;
  return EmptyServices();
}

// ---- loads ----

SDKResult<std::shared_ptr<Notifier>> LocalCache::LoadInstances(const ServiceKey& key) {
  const ServiceEventKey event_key{key, EventInstances};
  log::Base()->Debugf("LoadInstances: {}", event_key.String());
  return LoadRemoteValue(event_key);
}

SDKResult<std::shared_ptr<Notifier>> LocalCache::LoadServiceRouteRule(const ServiceKey& key) {
  return LoadServiceRule(ServiceEventKey{key, EventRouting});
}

SDKResult<std::shared_ptr<Notifier>> LocalCache::LoadServiceRateLimitRule(const ServiceKey& key) {
  return LoadServiceRule(ServiceEventKey{key, EventRateLimiting});
}

SDKResult<std::shared_ptr<Notifier>> LocalCache::LoadServiceRule(const ServiceEventKey& key) {
  log::Base()->Debugf("LoadServiceRule: serviceEvent {}", key.String());
  return LoadRemoteValue(key);
}

SDKResult<std::shared_ptr<Notifier>> LocalCache::LoadServices(const ServiceKey& key) {
  log::Base()->Infof("LoadServices");
  return LoadRemoteValue(ServiceEventKey{key, EventServices});
}

SDKResult<std::shared_ptr<Notifier>> LocalCache::LoadRemoteValue(const ServiceEventKey& key) {
  if (run_.IsDestroyed()) {
    return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "loadRemoteValue: LocalCache {} has been destroyed",
                            kInMemoryRegistryName));
  }
  std::shared_ptr<CacheObject> object;
  {
    WriterMutexLock lock(map_mu_);
    // try_emplace finds or inserts under the write lock, so two loads of the same key share one
    // CacheObject.
    auto [it, inserted] = service_map_.try_emplace(key, nullptr);
    if (inserted) it->second = std::make_shared<CacheObject>(*this, key);
    object = it->second;
  }
  bool expected = false;
  // Only the first load of an entry registers it; later loads, including ones racing with it, get
  // the notifier to wait on.
  if (!object->hasRegistered.compare_exchange_strong(expected, true)) return object->GetNotifier();

  // Only instance entries have a ServiceLocalValue to hand to subscribers.
  if (key.Type == EventInstances && plugins_ != nullptr) {
    for (const auto& handler : plugins_->GetEventSubscribers(PluginEventType::OnServiceLocalValueCreated)) {
      (void)handler.Callback(PluginEvent{PluginEventType::OnServiceLocalValueCreated, object->SvcLocalValue()});
    }
  }
  ServiceEventHandler handler{key, std::string(ClusterTypeDiscover), service_refresh_interval_, object};
  // Server services use their own refresh interval and are fetched from the other cluster: a
  // service of the discover cluster from the builtin one, any other from discover.
  if (auto system = server_services_set_.find(key.ServiceKey); system != server_services_set_.end()) {
    handler.RefreshInterval = system->second.second;
    handler.TargetCluster =
        std::string(system->second.first == ClusterTypeDiscover ? ClusterTypeBuiltin : ClusterTypeDiscover);
  }
  const std::string sdk_id = GetSDKContextID();
  log::Base()->Infof("{}, start to register event handler for {}", sdk_id, key.String());
  SDKStatus registered = connector_ ? connector_->RegisterServiceHandler(handler)
                                    : SDKStatus(Fail(NewSDKError(ErrCodeInvalidStateError, nullptr,
                                                                 "no server connector to fetch {}", key.String())));
  log::Base()->Infof("{}, finish register event handler for {}, err {}", sdk_id, key.String(),
                     registered.ok() ? std::string("<nil>") : registered.error()->Error());
  // On failure the entry is marked invalid, its waiters are woken with the error, and it is
  // replaced or removed so that a later load can try again.
  if (!registered.ok()) {
    object->inValid.store(true);
    object->GetNotifier()->Notify(registered.error());
    OnRegistrationFailed(object);
    return Fail(registered.error());
  }
  return object->GetNotifier();
}

// Builds the registry value for a response according to the key's type. Instances get the previous
// instances, the shared local value and the service's plugin values; services get a ServicesProto;
// every other type gets a rule. cache_loaded tells whether the response came from a backup file.
std::shared_ptr<const RegistryValue> LocalCache::MessageToCacheValue(
    const CacheObject& object, const std::shared_ptr<const RegistryValue>& old_value, DiscoverResponsePtr response,
    bool cache_loaded) const {
  const ServiceEventKey& key = object.Key();
  switch (key.Type) {
    case EventInstances: {
      auto old_instances = AsInstances(old_value);
      return std::make_shared<const ServiceInstancesInProto>(std::move(response), old_instances.get(),
                                                             object.SvcLocalValue(), PluginValuesOf(key.ServiceKey),
                                                             cache_loaded);
    }
    case EventServices:
      return std::make_shared<const ServicesProto>(std::move(response), cache_loaded);
    default: {
      auto rule = std::make_shared<const ServiceRuleInProto>(std::move(response), key.Type, cache_loaded);
      // A rule that fails validation is still returned and cached; the error is only logged.
      if (!rule->GetValidateError().empty()) {
        log::Base()->Errorf("fail to validate service rule for service {}, namespace {}, error is {}",
                            key.ServiceKey.Service, key.ServiceKey.Namespace, rule->GetValidateError());
      }
      return rule;
    }
  }
}

SvcPluginValues LocalCache::PluginValuesOf(const ServiceKey& key) const {
  // The service's own values come first, then its namespace's, then none.
  if (auto it = svc_to_plugin_values_.find(key); it != svc_to_plugin_values_.end()) return it->second;
  if (auto it = namespace_to_plugin_values_.find(key.Namespace); it != namespace_to_plugin_values_.end()) {
    return it->second;
  }
  return {};
}

void LocalCache::PublishServiceEvent(PluginEventType type, const ServiceEventKey& key,
                                     std::shared_ptr<const RegistryValue> old_value,
                                     std::shared_ptr<const RegistryValue> new_value) {
  if (plugins_ == nullptr) return;
  // Every subscriber of type receives the old and new values in one event object.
  const PluginEvent event{type, ServiceEventObject{key, std::move(old_value), std::move(new_value)}};
  // Handler results are not the registry's business.
  for (const auto& handler : plugins_->GetEventSubscribers(type)) (void)handler.Callback(event);
}

// Deregisters the key, forgets the entry and queues removal of its backup file; a later load
// starts from a fresh CacheObject.
void LocalCache::OnEventDeleted(const ServiceEventKey& key) {
  log::Base()->Infof("{}, deregister {}", GetSDKContextID(), key.String());
  if (connector_) {
    if (auto st = connector_->DeRegisterServiceHandler(key); !st.ok()) {
      log::Base()->Warnf("{}, deregister {} failed: {}", GetSDKContextID(), key.String(), st.error()->Error());
    }
  }
  {
    WriterMutexLock lock(map_mu_);
    service_map_.erase(key);
  }
  AddPersistTask(CacheFileName(key), PersistTask{deleteCache, nullptr});
}

void LocalCache::OnRegistrationFailed(const std::shared_ptr<CacheObject>& object) {
  const ServiceEventKey& key = object->Key();
  log::Base()->Infof("{}, deregister {}", GetSDKContextID(), key.String());
  // The deregistration result is ignored here, unlike in OnEventDeleted, where a failure is
  // logged.
  if (connector_) (void)connector_->DeRegisterServiceHandler(key);
  // The failed object's notifier has fired; a fresh object, holding the same
  // value, lets the next load register and wait again.
  std::shared_ptr<CacheObject> successor;
  if (auto value = object->LoadValue()) {
    successor = std::make_shared<CacheObject>(*this, key);
    successor->StoreValue(std::move(value));
    // hasRegistered stays false on the successor, which lets the next LoadRemoteValue register it.
    successor->cachePersistentAvailable.store(object->cachePersistentAvailable.load());
  }
  WriterMutexLock lock(map_mu_);
  auto it = service_map_.find(key);
  // Another thread may have replaced or removed the entry meanwhile; only the failed object itself
  // is swapped out.
  if (it == service_map_.end() || it->second != object) return;
  if (successor) {
    it->second = std::move(successor);
  } else {
    service_map_.erase(it);
  }
}

// ---- watches and statuses ----

void LocalCache::WatchService(const ServiceEventKey& key) {
  WriterMutexLock lock(services_mutex_);
  // A count per key, so several watchers of one key need as many unwatches before the key can
  // expire again.
  ++service_watchers_[key];
}

void LocalCache::UnwatchService(const ServiceEventKey& key) {
  WriterMutexLock lock(services_mutex_);
  auto it = service_watchers_.find(key);
  if (it == service_watchers_.end()) return;
  if (--it->second <= 0) service_watchers_.erase(it);
}

SDKStatus LocalCache::UpdateInstances(const ServiceUpdateRequest& request) {
  auto object = FindObject(ServiceEventKey{request.Key, EventInstances});
  auto instances = object ? AsInstances(object->LoadValue()) : nullptr;
  if (!instances) {
    return Fail(NewSDKError(ErrCodeAPIInstanceNotFound, nullptr, "UpdateInstances in {}: service {} not found",
                            kInMemoryRegistryName, request.Key.String()));
  }
  bool rebuild = false;
  for (const InstanceProperties& entry : request.Properties) {
    InstancePtr instance =
        entry.ID.empty() ? instances->GetInstanceByAddress(entry.Host, entry.Port) : instances->GetInstance(entry.ID);
    auto local = instance ? instances->GetInstanceLocalValue(instance->GetId()) : nullptr;
    if (!local) {
      log::Base()->Warnf("instance {} for service {} has been expired, update ignored",
                         entry.ID.empty() ? entry.Host + ":" + std::to_string(entry.Port) : entry.ID,
                         request.Key.String());
      continue;
    }
    for (const auto& [name, value] : entry.Properties) {
      if (name == PropertyHealthCheckStatus) {
        // A value of any other type is ignored silently.
        if (const auto* status = std::any_cast<HealthCheckStatus>(&value)) local->SetActiveDetectStatus(*status);
      } else if (name == PropertyCircuitBreakerStatus) {
        const auto* status = std::any_cast<std::shared_ptr<const CircuitBreakerStatus>>(&value);
        if (status == nullptr) continue;
        auto previous = local->GetCircuitBreakerStatus();
        // With no previous status, a new Close status is no change, while a new status in any
        // other state is one. With a previous status, clearing it or moving to another state is a
        // change.
        const bool changed = previous ? (!*status || (*status)->Status != previous->Status)
                                      : (*status && (*status)->Status != CircuitBreakerState::Close);
        local->SetCircuitBreakerStatus(*status);
        rebuild = rebuild || changed;
      }
    }
  }
  // Clusters are rebuilt once, after all properties, and only when some circuit-breaker status
  // changed; a health-check status alone does not rebuild them.
  if (rebuild) instances->ReloadServiceClusters();
  return {};
}

// ---- backups ----

SDKStatus LocalCache::PersistMessage(const std::string& file, const google::protobuf::Message& message) {
  // The task outlives the caller's message, so a copy of the same concrete type is queued.
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  AddPersistTask(file, PersistTask{addCache, std::move(copy)});
  return {};
}

void LocalCache::AddPersistTask(const std::string& file, PersistTask task) {
  if (!persist_enable_) return;
  MutexLock lock(tasks_mu_);
  // One task per file: a newer add or delete replaces the queued one.
  persist_tasks_[file] = std::move(task);
  // Before Start, tasks only accumulate.
  if (started_.load()) ArmPersistBatchLocked();
}

void LocalCache::ArmPersistBatchLocked() {
  // Writes of one batch interval go together; with nothing to write no timer runs.
  if (persist_armed_) return;
  // Called with tasks_mu_ held. One timer covers each batch interval, and after its run it is
  // armed again if tasks were filed during the run.
  persist_armed_ = persist_strand_.After(kPersistBatchInterval, [this] {
    RunPersistTasks();
    MutexLock lock(tasks_mu_);
    persist_armed_ = false;
    if (!persist_tasks_.empty()) ArmPersistBatchLocked();
  });
}

void LocalCache::RunPersistTasks() {
  std::map<std::string, PersistTask> tasks;
  {
    MutexLock lock(tasks_mu_);
    tasks.swap(persist_tasks_);
    // A retry still waiting for a file that now has a new task is dropped.
    for (const auto& [file, task] : tasks) persist_retries_.erase(file);  // the newer task goes instead
  }
  RunPersistAttempts(std::move(tasks));
}

void LocalCache::RetryPersistTasks() {
  std::map<std::string, PersistTask> tasks;
  {
    MutexLock lock(tasks_mu_);
    persist_retry_armed_ = false;
    tasks.swap(persist_retries_);
  }
  RunPersistAttempts(std::move(tasks));
}

void LocalCache::RunPersistAttempts(std::map<std::string, PersistTask> tasks) {
  std::map<std::string, PersistTask> failed;
  for (auto& [file, task] : tasks) {
    // Once destroyed, the loop stops between files and the remaining tasks are dropped.
    if (run_.IsDestroyed()) return;
    bool done = true;
    // An add task without a message counts as done.
    if (task.op == addCache && task.message) {
      done = persist_->TrySave(file, *task.message, task.attempt);
    } else if (task.op == deleteCache) {
      done = persist_->TryDelete(file, task.attempt);
    }
    // attempt counts finished tries. With WriteAttempts of 3, a task failing at attempts 0, 1 and
    // 2 reaches 3 and is dropped after three tries.
    if (!done && ++task.attempt < persist_->WriteAttempts()) failed.emplace(file, std::move(task));
  }
  if (failed.empty()) return;
  MutexLock lock(tasks_mu_);
  for (auto& [file, task] : failed) {
    // A task filed meanwhile is newer: it is written instead of this retry.
    if (persist_tasks_.count(file) == 0) persist_retries_.insert_or_assign(file, std::move(task));
  }
  // One retry timer at a time; retries filed while it waits join its run.
  if (persist_retries_.empty() || persist_retry_armed_) return;
  // The pause is a timer: the worker goes back to the pool, other work of the registry goes on.
  persist_retry_armed_ = persist_strand_.After(
      std::chrono::duration_cast<Executor::Duration>(persist_->RetryInterval()), [this] { RetryPersistTasks(); });
}

SDKStatus LocalCache::LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) {
  // file is a name inside the persist directory, turned into a full path here.
  return persist_->LoadMessageFromAbsoluteFile(persist_->PathOf(file), message, persist_->MaxReadRetry());
}

void LocalCache::LoadCacheFromFiles() {
  std::error_code ec;
  std::filesystem::directory_iterator it(persist_dir_, ec);
  // A missing or unreadable directory loads nothing and is not an error.
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Only files named "svc#…json" are cache files; other entries are skipped.
    if (!name.starts_with("svc#") || !name.ends_with(".json")) continue;
    const std::string path = entry.path().string();
    auto fail = [&](const std::string& error) {
      log::Base()->Errorf("fail to load cache from file {}, error is {}", path, error);
    };
    auto key = KeyOfCacheFileName(name);
    if (!key.ok()) {
      fail(fmt::format("Fail to decode the cache file name {}: {}", path, key.error().message()));
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      fail(fmt::format("Fail to Stat the cache file name {}: {}", path, std::strerror(errno)));
      continue;
    }
    auto response = std::make_shared<v1::DiscoverResponse>();
    // Read with no retries, unlike LoadPersistedMessage.
    if (auto loaded = persist_->LoadMessageFromAbsoluteFile(path, *response, 0); !loaded.ok()) {
      fail(loaded.error()->Error());
      continue;
    }
    if (auto invalid = ValidateMessage(&*key, *response)) {
      fail("Fail to validate file cache: " + invalid->Error());
      continue;
    }
    auto object = std::make_shared<CacheObject>(*this, *key);
    // cache_loaded true marks the value as coming from a backup file; a later unchanged server
    // answer clears that mark.
    object->StoreValue(MessageToCacheValue(*object, nullptr, std::move(response), true));
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Example: with an interval of 60 s, a file written 30 s ago makes the entry available to
    // reads at start, while one written 90 s ago does not.
    object->cachePersistentAvailable.store(now - modified <= cache_from_persist_available_interval_);
    {
      WriterMutexLock lock(map_mu_);
      // Replaces whatever the key held. The new entry is unregistered, so its first load registers
      // it with the connector.
      service_map_[*key] = object;
    }
    log::Base()->Infof("cache loaded from files, key: {}, cacheObject: {}", key->String(), object->String());
  }
}

// ---- background ----

void LocalCache::EliminateExpiredCache() {
  // Entries are copied out under a shared lock, because OnEventDeleted takes map_mu_ for writing.
  std::vector<std::shared_ptr<CacheObject>> objects;
  {
    ReaderMutexLock lock(map_mu_);
    for (const auto& [key, object] : service_map_) objects.push_back(object);
  }
  const std::int64_t now = clock::Now().time_since_epoch().count();
  for (const auto& object : objects) {
    const ServiceEventKey& key = object->Key();
    if (IsSystemService(key.ServiceKey)) continue;
    const std::int64_t last = object->LastVisitNs();
    if (now < last) {
      // The clock went backwards; start counting again.
      (void)object->CompareAndSetLastVisit(last, now);
      continue;
    }
    {
      ReaderMutexLock lock(services_mutex_);
      // The sweep skips watched keys however long they have been idle.
      if (service_watchers_.count(key) > 0) {
        log::Base()->Debugf("{} serviceIsWatched, can not expire", key.String());
        continue;
      }
    }
    const auto idle = std::chrono::nanoseconds(now - last);
    // Example: with a 10 s expire time, an entry last visited 12 s ago is deleted, while one
    // visited 8 s ago stays.
    if (idle < service_expire_time_) continue;
    // The full-width colon after serviceExpireTime is part of the fixed text.
    const std::chrono::system_clock::time_point last_visited{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(last))};
    log::Base()->Infof("{} expired, lastVisited: {}, serviceExpireTime：{}", key.String(), TimeText(last_visited),
                       FormatGoDuration(service_expire_time_));
    OnEventDeleted(key);
  }
}

void LocalCache::LogServiceMap() {
  ReaderMutexLock lock(map_mu_);
  for (const auto& [key, object] : service_map_) {
    // Only entries still without a value are logged.
    if (object->LoadValue()) continue;
    log::Base()->Warnf("{}, logServiceMap: {} cacheObject has nil value, createTime, {}, hasRegistered, {}",
                       GetSDKContextID(), key.String(), TimeText(object->CreateTime()),
                       object->hasRegistered.load() ? 1 : 0);
  }
}

void RegisterInMemoryLocalRegistry() {
  static std::once_flag once;
  // call_once makes repeated calls register the type and the plugin factory only once.
  std::call_once(once, [] {
    RegisterLocalRegistryType();
    RegisterPlugin([] { return std::make_unique<LocalCache>(); });
  });
}

}  // namespace corvane::localregistry
