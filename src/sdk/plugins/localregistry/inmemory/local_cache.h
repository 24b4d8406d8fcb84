// The "inmemory" local registry: every piece of service data the client asked
// the server for, kept in memory under its ServiceEventKey, with a backup file
// per key in consumer.localCache.persistDir (default "./corvane/backup") that
// is loaded at start so a client that cannot reach the server still has the
// last known data.
//
// The first Load... of a key registers a handler with the server connector,
// which then pushes every answer; the registry compares, stores, wakes the
// key's waiters, publishes OnServiceAdded / OnServiceUpdated /
// OnServiceDeleted and queues the backup write. Data nobody read for
// consumer.localCache.serviceExpireTime is dropped and its watch removed.
//
// Background work runs on the process executor: backup writes every 100 ms
// (only the latest message per file), the expiry sweep every half expire time
// (at most hourly), and a service map report every 5 minutes.
//
//   RegisterInMemoryLocalRegistry();   // once at program start
//   auto registry = plugins.GetPluginAs<LocalRegistry>(TypeLocalRegistry, "inmemory");
//   auto notifier = (*registry)->LoadInstances({"Corvane", "corvane.pushgateway"});
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/plugin_event.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/plugins/localregistry/inmemory/cache_object.h"
#include "sdk/plugins/localregistry/inmemory/persist_handler.h"

namespace corvane {
class Supplier;
}

namespace corvane::localregistry {

inline constexpr std::string_view kInMemoryRegistryName = "inmemory";

// How long queued backup writes gather before they are written together.
inline constexpr std::chrono::milliseconds kPersistBatchInterval{100};
inline constexpr std::chrono::minutes kServiceMapLogInterval{5};
inline constexpr std::chrono::hours kMaxExpireSweepInterval{1};

class LocalCache final : public PluginBase, public LocalRegistry {
 public:
  LocalCache() = default;
  ~LocalCache() override;

  PluginType Type() const override { return TypeLocalRegistry; }
  std::string Name() const override { return std::string(kInMemoryRegistryName); }
  // Fails with ErrCodeAPIInvalidConfig "fail to init cachePersistHandler" when
  // persistence is on and the backup directory cannot be made.
  SDKStatus Init(InitContext& ctx) override;
  // Loads the backup files and starts the background tasks.
  SDKStatus Start() override;
  // Stops the background tasks; later Load... calls fail.
  SDKStatus Destroy() override;

  ServiceInstancesPtr GetInstances(const ServiceKey& key, bool include_cache, bool is_internal_request) override;
  SDKResult<std::shared_ptr<Notifier>> LoadInstances(const ServiceKey& key) override;
  SDKStatus UpdateInstances(const ServiceUpdateRequest& request) override;
  ServiceRulePtr GetServiceRouteRule(const ServiceKey& key, bool include_cache) override;
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRouteRule(const ServiceKey& key) override;
  ServiceRulePtr GetServiceRateLimitRule(const ServiceKey& key, bool include_cache) override;
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRateLimitRule(const ServiceKey& key) override;
  ServiceRulePtr GetServiceRule(const ServiceEventKey& key, bool include_cache) override;
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRule(const ServiceEventKey& key) override;
  ServicesValuePtr GetServicesByMeta(const ServiceKey& key, bool include_cache) override;
  SDKResult<std::shared_ptr<Notifier>> LoadServices(const ServiceKey& key) override;
  void WatchService(const ServiceEventKey& key) override;
  void UnwatchService(const ServiceEventKey& key) override;
  SDKStatus PersistMessage(const std::string& file, const google::protobuf::Message& message) override;
  SDKStatus LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) override;

  const std::string& PersistDir() const { return persist_dir_; }
  // Tests and diagnostics: the entry of a key, or nullptr.
  std::shared_ptr<CacheObject> FindObject(const ServiceEventKey& key) const;
  // Runs one expiry sweep now.
  void EliminateExpiredCache();

 private:
  friend class CacheObject;
  // Reads look the map up by the caller's service key and type, without
  // copying them into a ServiceEventKey (service names outgrow the inline
  // buffer of a string, and every look-up of a warm call would allocate).
  struct EventKeyRef {
    const ServiceKey& Key;
    EventType Type;
  };
  struct EventKeyHash {
    using is_transparent = void;
    std::size_t operator()(const ServiceEventKey& key) const noexcept { return std::hash<ServiceEventKey>{}(key); }
    std::size_t operator()(const EventKeyRef& key) const noexcept {
      return corvane::detail::HashCombine(std::hash<ServiceKey>{}(key.Key), key.Type);
    }
  };
  struct EventKeyEqual {
    using is_transparent = void;
    bool operator()(const ServiceEventKey& a, const ServiceEventKey& b) const { return a == b; }
    bool operator()(const EventKeyRef& a, const ServiceEventKey& b) const {
      return a.Type == b.Type && a.Key == b.ServiceKey;
    }
    bool operator()(const ServiceEventKey& a, const EventKeyRef& b) const { return operator()(b, a); }
  };
  // What a read needs of an entry, taken under the map's lock so that no
  // reference to the entry itself is taken and dropped again.
  struct EntryRead {
    bool Found = false;
    std::shared_ptr<const RegistryValue> Value;
    bool RemoteUpdated = false;
    bool PersistAvailable = false;
    bool RemoteError = false;
  };
  EntryRead ReadEntry(const EventKeyRef& key, bool visit) const;

  enum PersistOp : int { addCache = 0, deleteCache = 1 };
  struct PersistTask {
    PersistOp op = addCache;
    std::shared_ptr<const google::protobuf::Message> message;
    int attempt = 0;  // attempts made so far
  };

  SDKResult<std::shared_ptr<Notifier>> LoadRemoteValue(const ServiceEventKey& key);
  ServiceRulePtr GetRule(const ServiceEventKey& key, bool include_cache);
  ServiceRulePtr GetRule(const EventKeyRef& key, bool include_cache);
  // The value built from a response for the key's type.
  std::shared_ptr<const RegistryValue> MessageToCacheValue(const CacheObject& object,
                                                           const std::shared_ptr<const RegistryValue>& old_value,
                                                           DiscoverResponsePtr response, bool cache_loaded) const;
  void OnEventDeleted(const ServiceEventKey& key);
  // A registration that failed: the next load must try again, but what the key's
  // backup gave us stays, in memory and on disk.
  void OnRegistrationFailed(const std::shared_ptr<CacheObject>& object);
  void PublishServiceEvent(PluginEventType type, const ServiceEventKey& key,
                           std::shared_ptr<const RegistryValue> old_value,
                           std::shared_ptr<const RegistryValue> new_value);
  void AddPersistTask(const std::string& file, PersistTask task);
  void RunPersistTasks();
  void RetryPersistTasks();
  // One attempt of each task; the ones that failed with attempts left wait for a retry timer.
  void RunPersistAttempts(std::map<std::string, PersistTask> tasks);
  void ArmPersistBatchLocked() REQUIRES(tasks_mu_);
  void LoadCacheFromFiles();
  void LogServiceMap();
  SvcPluginValues PluginValuesOf(const ServiceKey& key) const;
  bool IsSystemService(const ServiceKey& key) const { return server_services_set_.count(key) > 0; }

  RunContext run_;
  TaskGroup tasks_;
  // Backup writes, their retries included, one at a time: an old retry never lands after a newer write.
  Strand persist_strand_{tasks_};
  Supplier* plugins_ = nullptr;
  std::shared_ptr<ServerConnector> connector_;
  Duration service_refresh_interval_{};
  Duration service_expire_time_{};
  bool persist_enable_ = true;
  std::string persist_dir_;
  bool start_use_file_cache_ = true;
  Duration cache_from_persist_available_interval_{};
  std::unique_ptr<CachePersistHandler> persist_;

  mutable SharedMutex map_mu_;
  std::unordered_map<ServiceEventKey, std::shared_ptr<CacheObject>, EventKeyHash, EventKeyEqual> service_map_
      GUARDED_BY(map_mu_);

  mutable SharedMutex services_mutex_;
  std::map<ServiceEventKey, std::int32_t> service_watchers_ GUARDED_BY(services_mutex_);

  Mutex tasks_mu_;
  std::map<std::string, PersistTask> persist_tasks_ GUARDED_BY(tasks_mu_);
  bool persist_armed_ GUARDED_BY(tasks_mu_) = false;
  // Failed writes waiting for their next attempt; a newer task for the same file replaces its retry.
  std::map<std::string, PersistTask> persist_retries_ GUARDED_BY(tasks_mu_);
  bool persist_retry_armed_ GUARDED_BY(tasks_mu_) = false;

  // System service to (cluster type, refresh interval).
  std::map<ServiceKey, std::pair<std::string, Duration>> server_services_set_;
  std::map<ServiceKey, SvcPluginValues> svc_to_plugin_values_;
  std::map<std::string, SvcPluginValues> namespace_to_plugin_values_;
  std::atomic<bool> started_{false};
};

// Registers the registry and the localRegistry type's interface check, once per process.
void RegisterInMemoryLocalRegistry();

}  // namespace corvane::localregistry
