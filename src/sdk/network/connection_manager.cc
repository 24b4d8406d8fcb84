/*
 * Builds and runs the connection manager: one address list per cluster type, each holding a
 * current Connection that callers acquire and release. GetConnection finds the list, falling back
 * to the builtin list for use-default types. When the current connection is missing or marked, it
 * chooses an address and connects under the list's connect_mutex. Builtin and config lists take
 * addresses round-robin from fixed addresses; other lists ask the flow engine for one instance by
 * hash key. A repeating task re-chooses addresses for long lists. Readiness counts distinct
 * discover event types and runs the queued callbacks on reaching serviceReadyStatus.
 */
#include "sdk/network/connection_manager.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/duration_text.h"
#include "corvane/log.h"
#include "sdk/network/request_id.h"

namespace corvane {
namespace {

// Flow ids of engine look-ups are process-wide.
std::atomic<std::uint64_t> g_flow_id{0};

// Gives the elapsed time in Go duration text for log messages.
std::string FormatElapsed(std::chrono::steady_clock::duration d) {
  return FormatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

class ConnectionManagerImpl final : public ConnectionManager {
  // The addresses and the current connection of one cluster type.
  struct ServerAddressList {
    ClusterService service;
    // When true, ChooseAddress refuses to resolve addresses until the manager is ready.
    bool use_default = false;
    // Derived from the cluster type; the switch routine only visits long lists.
    ConnectionKind kind = ConnectionShort;
    // The current connection: replaced under connect_mutex, read by everyone.
    // A lock held only to copy the pointer: libstdc++'s atomic<shared_ptr> locks
    // inside as well, and its relaxed reader unlock is a race ThreadSanitizer reports.
    std::shared_ptr<Connection> CurConn() const {
      MutexLock lock(cur_mutex);
      return cur_conn;
    }
    void SetCurConn(std::shared_ptr<Connection> conn) {
      MutexLock lock(cur_mutex);
      cur_conn = std::move(conn);
    }
    mutable Mutex cur_mutex;
    std::shared_ptr<Connection> cur_conn GUARDED_BY(cur_mutex);
    // Round-robin cursor for builtin and config lists; AddList starts it at a random index.
    std::atomic<int> cur_index{0};
    std::vector<std::string> addresses;  // only for "builtin" and "config"
    // Serialises choosing and connecting, so only one thread at a time replaces cur_conn.
    Mutex connect_mutex;
  };

 public:
  struct Settings {
    Duration connect_timeout{};
    // Period of the switch routine.
    Duration switch_interval{};
    // Sent as the "protocol" metadata of every instance lookup.
    std::string protocol;
  };

  ConnectionManagerImpl(Settings settings, ValueContext* value_ctx)
      : settings_(std::move(settings)), value_ctx_(value_ctx) {}
  // Stops the switch task and force-closes current connections if the routine was started.
  ~ConnectionManagerImpl() override { Destroy(); }

  // Keyed by cluster type, so a second list for the same type replaces the first.
  void AddList(ClusterService service, bool use_default, std::vector<std::string> addresses) {
    auto list = std::make_unique<ServerAddressList>();
    list->kind = ConnectionKindOf(service.ClusterType);
    list->service = std::move(service);
    list->use_default = use_default;
    // Example: with 3 addresses and a random value of 7, the cursor starts at 1, so clients spread
    // their first connections.
    if (!addresses.empty()) list->cur_index.store(static_cast<int>(RandomUint32FromUUID() % addresses.size()));
    list->addresses = std::move(addresses);
    std::string key = list->service.ClusterType;
    server_services_[std::move(key)] = std::move(list);
  }

  // `ready` is the starting count. 0 waits for discover events; serviceReadyStatus makes the
  // manager ready at once.
  void SetDiscoverService(ServiceKey key, std::uint32_t ready) {
    discover_service_ = std::move(key);
    ready_.store(ready);
  }

  void StartSwitchRoutine() {
    switch_started_ = true;
    const auto interval = std::chrono::duration_cast<TaskGroup::Duration>(settings_.switch_interval);
    (void)switch_task_.Repeat(interval, [this, interval]() -> std::optional<TaskGroup::Duration> {
      if (run_.IsDestroyed()) return std::nullopt;
      DoSwitchRound();
      return interval;
    });
  }

  Result<std::shared_ptr<Connection>> GetConnection(std::string_view op_key, std::string_view cluster_type) override {
    return GetConnectionLogged(op_key, cluster_type, std::nullopt);
  }

  Result<std::shared_ptr<Connection>> GetConnectionByHashKey(std::string_view op_key, std::string_view cluster_type,
                                                             std::string_view hash_key) override {
    return GetConnectionLogged(op_key, cluster_type, hash_key);
  }

  // `hash_key` absent: the client's own, read only when a server has to be chosen.
  Result<std::shared_ptr<Connection>> GetConnectionLogged(std::string_view op_key, std::string_view cluster_type,
                                                          std::optional<std::string_view> hash_key) {
    // Only adds logging; the result passes through unchanged.
    auto conn = TryGetConnection(op_key, cluster_type, hash_key);
    if (!conn.ok()) {
      log::Network()->Errorf("fail to get connection, opKey is {}, cluster {}, error is {}", op_key, cluster_type,
                             conn.error().message());
    }
    return conn;
  }

  Result<std::shared_ptr<Connection>> ConnectByAddr(std::string_view cluster_type, const std::string& address,
                                                    std::optional<ServerInstance> instance) override {
    // The connection made here is never stored as the list's current one, so other callers never
    // share it and the switch routine never touches it.
    auto list = server_services_.find(cluster_type);
    if (list == server_services_.end()) return NoSuchClusterType(cluster_type);
    const auto start = std::chrono::steady_clock::now();
    auto created = Create(address, connectByAddrTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!created.ok()) return Fail(ConnectFailure(address, elapsed, list->second->service, created.error()));
    auto conn = std::make_shared<Connection>(NewConnID(list->second->service, address, std::move(instance)),
                                             std::move(*created));
    (void)conn->Acquire(address);  // a fresh, unmarked connection: cannot fail
    return conn;
  }

  Result<ServerAddress> GetHashExpectedInstance(std::string_view cluster_type, std::string_view hash) override {
    auto list = server_services_.find(cluster_type);
    if (list == server_services_.end()) return NoSuchClusterType(cluster_type);
    // Only resolves an address; no connection is made.
    return ChooseAddress(*list->second, hash);
  }

  // Success and failure reports are only logged.
  void ReportSuccess(ErrCode ret_code, Duration elapsed, const ConnID& conn_id) override {
    (void)ret_code;
    (void)elapsed;
    log::Network()->Debugf("service {}: reported success", conn_id.Service.String());
  }

  void ReportFail(ErrCode ret_code, Duration elapsed, const ConnID& conn_id) override {
    (void)ret_code;
    (void)elapsed;
    log::Network()->Warnf("connection {}: reported fail", conn_id.String());
  }

  void ReportConnectionDown(const ConnID& conn_id) override {
    log::Network()->Tracef("connection {}: reported down", conn_id.String());
    auto it = server_services_.find(conn_id.Service.ClusterType);
    if (it == server_services_.end()) {
      log::Network()->Warnf("connection {} down received from unknown service {}", conn_id.String(),
                            conn_id.Service.String());
      return;
    }
    ServerAddressList& list = *it->second;
    log::Network()->Infof("connection {} down received from service {}", conn_id.String(), list.service.String());
    auto cur = list.CurConn();
    // Only the current connection is marked, matched by its random ID, so a report about an
    // already replaced connection changes nothing. LazyClose closes it now if unused, or on its
    // last release. The next GetConnection sees the mark and reconnects.
    if (cur && cur->GetConnID().ID == conn_id.ID && !cur->IsLazyDestroy()) cur->LazyClose(false);
  }

  void UpdateServers(const ServiceEventKey& key) override {
    // Events of any other service never count toward readiness.
    if (key.ServiceKey != discover_service_) return;
    MutexLock lock(discover_event_mutex_);
    // A manager without a discover cluster starts ready and must stay so.
    if (ready_.load() >= serviceReadyStatus) return;
    // Each event type counts once, so repeated pushes of the same type cannot make the manager
    // ready early.
    if (!discover_event_set_.insert(key.Type).second) return;
    const std::uint32_t ready = ready_.fetch_add(1) + 1;
    log::Network()->Infof("discover server updated to ready {}, event is {}", ready, key.String());
    // The queue runs once, when the count reaches the target exactly. The lock is dropped first so
    // the callbacks can call back into the manager.
    if (ready == serviceReadyStatus) {
      std::vector<std::function<void()>> waiting;
      waiting.swap(ready_waiters_);
      lock.Unlock();
      for (auto& fn : waiting) fn();
    }
  }

  bool IsReady() const override { return ready_.load() == serviceReadyStatus; }
  void CallWhenReady(std::function<void()> fn) override {
    {
      MutexLock lock(discover_event_mutex_);
      // Checking under the same mutex that UpdateServers holds means no callback is queued after
      // the queue has been taken and run.
      if (ready_.load() != serviceReadyStatus) {
        ready_waiters_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  ClientInfo& GetClientInfo() override { return client_info_; }
  void SetConnCreator(ConnCreator* creator) override { creator_.store(creator); }

  void Destroy() override {
    // Destroying run_ first makes the repeat callback end its loop. destroy_mutex_ and
    // switch_ended_ make a second Destroy, such as the one in the destructor, do nothing.
    run_.Destroy();
    switch_task_.Close();
    MutexLock lock(destroy_mutex_);
    if (switch_started_ && !switch_ended_) {
      switch_ended_ = true;
      EndSwitchRoutine();
    }
  }

 private:
  static Failure<Error> NoSuchClusterType(std::string_view cluster_type) {
    const std::string message = fmt::format("connectionManager has no clusterType {}", cluster_type);
    log::Network()->Errorf("{}", message);
    return Fail(message);
  }

  static ConnID NewConnID(const ClusterService& service, const std::string& address,
                          std::optional<ServerInstance> instance) {
    // The random ID tells apart connections to the same address; ReportConnectionDown matches on
    // it.
    return ConnID{RandomUint32FromUUID(), service, address, std::move(instance)};
  }

  static std::string ConnectFailure(const std::string& address, std::chrono::steady_clock::duration elapsed,
                                    const ClusterService& service, const Error& cause) {
    return fmt::format("fail to connect to {}, timeout is {}, service is {}, because {}", address,
                       FormatElapsed(elapsed), service.String(), cause.message());
  }

  Result<std::unique_ptr<ClosableConn>> Create(const std::string& address, Duration timeout) {
    ConnCreator* creator = creator_.load();
    // Every connect fails until a connector installs a creator.
    if (creator == nullptr) return Fail("no connection creator has been set");
    return creator->CreateConnection(address, timeout, client_info_);
  }

  // An exact cluster type wins. Otherwise DefaultServerServiceToUseDefault decides: types it maps
  // to true fall back to the builtin list, and types it maps to false or does not list fail.
  Result<ServerAddressList*> FindList(std::string_view cluster_type) {
    if (auto it = server_services_.find(cluster_type); it != server_services_.end()) return it->second.get();
    const auto use_default = DefaultServerServiceToUseDefault.find(cluster_type);
    if (use_default == DefaultServerServiceToUseDefault.end())
      return Fail(fmt::format("cluster {} is invalid", cluster_type));
    if (!use_default->second) return Fail(fmt::format("service name for cluster {} is not config", cluster_type));
    auto builtin = server_services_.find(ClusterTypeBuiltin);
    if (builtin == server_services_.end()) return Fail(fmt::format("cluster {} is invalid", cluster_type));
    return builtin->second.get();
  }

  Result<std::shared_ptr<Connection>> TryGetConnection(std::string_view op_key, std::string_view cluster_type,
                                                       std::optional<std::string_view> hash_key) {
    auto found = FindList(cluster_type);
    if (!found.ok()) return Fail(found.error());
    ServerAddressList& list = **found;
    // Loops when Acquire fails because the connection was marked after it was read; the next pass
    // sees the mark and connects again.
    for (;;) {
      std::shared_ptr<Connection> conn = list.CurConn();
      if (!conn || conn->IsLazyDestroy()) {
        // Rechecking under connect_mutex means that of several callers who saw no usable
        // connection, only the first connects and the rest pick up its connection.
        MutexLock lock(list.connect_mutex);
        conn = list.CurConn();
        if (!conn || conn->IsLazyDestroy()) {
          // The client's hash key is read only when a server really has to be chosen; while none
          // is stored, each read is random.
          auto address = hash_key ? ChooseAddress(list, *hash_key) : ChooseAddress(list, client_info_.GetHashKey());
          if (!address.ok()) return Fail(address.error());
          auto connected = ConnectServer(list, false, address->Address, address->Instance, settings_.connect_timeout);
          if (!connected.ok()) return Fail(connected.error());
          conn = std::move(*connected);
        }
      }
      // Marked between the look-up and now: another thread switched or released it.
      if (conn->Acquire(op_key)) return conn;
    }
  }

  // Example: with 3 addresses and the cursor at 4, the exchange moves the cursor to 5 and returns
  // address 4 % 3 = 1. At INT_MAX the cursor wraps to 0.
  Result<ServerAddress> ChooseAddress(ServerAddressList& list, std::string_view hash_key) {
    if (list.service.ClusterType == ClusterTypeBuiltin || list.service.ClusterType == ClusterTypeConfig) {
      int index = list.cur_index.load();
      while (!list.cur_index.compare_exchange_weak(index, index == INT_MAX ? 0 : index + 1)) {
      }
      return ServerAddress{list.addresses[static_cast<std::size_t>(index) % list.addresses.size()], std::nullopt};
    }
    OneInstanceLookup* lookup = value_ctx_ != nullptr ? value_ctx_->GetEngine() : nullptr;
    if (lookup == nullptr) return Fail("flow engine is not ready");
    // Use-default lists wait for the discover service to be ready before asking the engine.
    if (list.use_default && !IsReady())
      return Fail(fmt::format("discover service {} is not ready", list.service.String()));
    OneInstanceRequest request;
    // Flow ids are drawn from a single process-wide counter.
    request.FlowID = ++g_flow_id;
    request.Namespace = list.service.ServiceKey.Namespace;
    request.Service = list.service.ServiceKey.Service;
    request.Metadata = {{"protocol", settings_.protocol}};
    request.HashKey = std::string(hash_key);
    request.RetryCount = 0;
    // Lookups are made without retries and within getAddressTimeout.
    request.Timeout = getAddressTimeout;
    auto instance = lookup->SyncGetOneInstance(request);
    if (!instance.ok()) return Fail(instance.error()->Error());
    return ServerAddress{instance->Address(), *instance};
  }

  Result<std::shared_ptr<Connection>> ConnectServer(ServerAddressList& list, bool force, const std::string& address,
                                                    const std::optional<ServerInstance>& instance, Duration timeout)
      REQUIRES(list.connect_mutex) {
    std::shared_ptr<Connection> cur = list.CurConn();
    // Keeps the current connection when the chosen address is unchanged and it is not marked, so a
    // switch round that picks the same server does not reconnect.
    if (!force && cur && !cur->IsLazyDestroy() && cur->GetConnID().Address == address) {
      log::Network()->Debugf("address {} not changed, no need to switch server", address);
      return cur;
    }
    const auto start = std::chrono::steady_clock::now();
    auto created = Create(address, timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ConnID id = NewConnID(list.service, address, instance);
    if (!created.ok()) {
      // Failures are reported only for addresses from discovery. The current connection stays as
      // it was.
      if (instance) ReportFail(ErrCodeConnectError, std::chrono::duration_cast<Duration>(elapsed), id);
      return Fail(ConnectFailure(address, elapsed, list.service, created.error()));
    }
    auto conn = std::make_shared<Connection>(std::move(id), std::move(*created));
    // The old connection is marked, not closed, so its users finish; it closes on its last
    // release. Readers who see it marked block on connect_mutex until the new one is in place.
    if (cur) cur->LazyClose(false);
    list.SetCurConn(conn);
    if (list.kind == ConnectionLong) {
      log::Network()->Infof("long connection {}, target address {}: create", conn->String(), address);
    } else {
      log::Network()->Debugf("short connection {}, target address {}: create", conn->String(), address);
    }
    // Returned unacquired; TryGetConnection acquires it in its loop.
    return conn;
  }

  // The switch routine: a repeating timer on the process's executor.
  void DoSwitchRound() {
    for (auto& [type, list_ptr] : server_services_) {
      ServerAddressList& list = *list_ptr;
      if (list.kind != ConnectionLong) continue;
      SwitchServer(list);
    }
  }

  void EndSwitchRoutine() {
    log::Network()->Infof("doSwitchRoutine of connection manager has been terminated");
    for (auto& [type, list_ptr] : server_services_) {
      if (auto cur = list_ptr->CurConn()) {
        // Forced, so the connection closes even while users still hold it.
        cur->LazyClose(true);
        log::Network()->Debugf("current connection for {} has been closed", list_ptr->service.ServiceKey.String());
      }
    }
  }

  void SwitchServer(ServerAddressList& list) {
    const std::string service_key = list.service.ServiceKey.String();
    auto cur = list.CurConn();
    // Lists without a live connection are skipped; they reconnect when next asked.
    if (!cur || cur->IsLazyDestroy()) {
      log::Network()->Infof("skip switch for {}", service_key);
      return;
    }
    log::Network()->Infof("start switch for {}", service_key);
    MutexLock lock(list.connect_mutex);
    // The client's hash key is used here, so the engine may return the same server, in which case
    // ConnectServer keeps the current connection.
    auto address = ChooseAddress(list, client_info_.GetHashKey());
    if (!address.ok()) {
      log::Network()->Errorf("fail get server address from service {}, error {}", service_key,
                             address.error().message());
      return;
    }
    auto conn = ConnectServer(list, false, address->Address, address->Instance, settings_.connect_timeout);
    if (!conn.ok()) {
      log::Network()->Errorf("fail get connect {} from service {}, error {}", address->Address, service_key,
                             conn.error().message());
      return;
    }
    log::Network()->Infof("discover server switched to {}", (*conn)->GetConnID().Address);
  }

  const Settings settings_;
  ValueContext* const value_ctx_;
  ClientInfo client_info_;
  std::atomic<ConnCreator*> creator_{nullptr};
  // Filled before the manager is handed out, read-only afterwards.
  std::map<std::string, std::unique_ptr<ServerAddressList>, std::less<>> server_services_;
  ServiceKey discover_service_;
  Mutex discover_event_mutex_;
  std::set<EventType> discover_event_set_ GUARDED_BY(discover_event_mutex_);
  std::vector<std::function<void()>> ready_waiters_ GUARDED_BY(discover_event_mutex_);
  // Count of distinct discover event types seen so far, or the ready value set up front.
  std::atomic<std::uint32_t> ready_{0};
  RunContext run_;
  Mutex destroy_mutex_;
  bool switch_started_ = false;  // set before the manager is handed out
  bool switch_ended_ GUARDED_BY(destroy_mutex_) = false;
  TaskGroup switch_task_;
};

namespace {

ServiceKey BuiltinKey() { return ServiceKey{std::string(BuiltinServerNamespace), std::string(BuiltinServerService)}; }

Status CheckAddresses(const std::vector<std::string>& addresses, std::string_view key) {
  if (addresses.empty()) return Fail(fmt::format("{}.addresses is empty", key));
  return Ok();
}

}  // namespace

// Fails when the global server connector lists no addresses. Otherwise it makes one list per
// configured server service, without addresses, plus a builtin list with the configured addresses.
// Readiness waits for discover events only when a discover cluster is configured.
Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(const Configuration& config, ValueContext* value_ctx,
                                                                const ConnectionManagerTestOptions& test_options) {
  const ServerConnectorConfigImpl& connector = config.GetGlobal().GetServerConnector();
  if (auto st = CheckAddresses(connector.GetAddresses(), "global.serverConnector"); !st.ok()) return Fail(st.error());
  ConnectionManagerImpl::Settings settings;
  settings.connect_timeout = connector.GetConnectTimeout();
  // A test option overrides the configured switch interval.
  settings.switch_interval = test_options.SwitchInterval.value_or(connector.GetServerSwitchInterval());
  settings.protocol = connector.GetProtocol();
  auto manager = std::make_unique<ConnectionManagerImpl>(std::move(settings), value_ctx);

  std::optional<ServiceKey> discover_service;
  const ServerServices services = GetServerServices(config);
  for (const auto& [type, service] : services.All()) {
    const auto use_default = DefaultServerServiceToUseDefault.find(type);
    // These lists start without addresses and resolve servers through the flow engine.
    manager->AddList(service, use_default != DefaultServerServiceToUseDefault.end() && use_default->second, {});
    if (type == ClusterTypeDiscover) discover_service = service.ServiceKey;
  }
  ClusterService builtin{BuiltinKey(), std::string(ClusterTypeBuiltin), {}};
  manager->AddList(std::move(builtin), false, connector.GetAddresses());
  if (discover_service) {
    manager->SetDiscoverService(*discover_service, 0);
  } else {
    manager->SetDiscoverService(BuiltinKey(), serviceReadyStatus);
  }
  manager->StartSwitchRoutine();
  return std::unique_ptr<ConnectionManager>(std::move(manager));
}

// A config-only manager: one config list, ready from the start. No switch routine is started, so
// Destroy never force-closes its current connection.
Result<std::unique_ptr<ConnectionManager>> NewConfigConnectionManager(const Configuration& config,
                                                                      ValueContext* value_ctx) {
  const ConfigConnectorConfigImpl& connector = config.GetConfigFile().GetConfigConnectorConfig();
  if (auto st = CheckAddresses(connector.GetAddresses(), "config.configConnector"); !st.ok()) return Fail(st.error());
  ConnectionManagerImpl::Settings settings;
  settings.connect_timeout = connector.GetConnectTimeout();
  settings.switch_interval = connector.GetServerSwitchInterval();
  settings.protocol = connector.GetProtocol();
  auto manager = std::make_unique<ConnectionManagerImpl>(std::move(settings), value_ctx);
  // The builtin key with the config cluster type makes ChooseAddress go round-robin over the
  // configured addresses.
  manager->AddList(ClusterService{BuiltinKey(), std::string(ClusterTypeConfig), {}}, false, connector.GetAddresses());
  manager->SetDiscoverService(BuiltinKey(), serviceReadyStatus);
  return std::unique_ptr<ConnectionManager>(std::move(manager));
}

}  // namespace corvane
