// The "inmemory" local registry's backup files in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client.pb.h"
#include "common/file_io.h"
#include "corvane/config/configuration_impl.h"
#include "response.pb.h"
#include "sdk/contracts/manager.h"
#include "sdk/model/pb/discover_message.h"
#include "sdk/plugins/localregistry/inmemory/local_cache.h"
#include "support/capturing_logger.h"
#include "support/test_support.h"

namespace corvane::localregistry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Backup file name used by the persistence tests; each test writes it under dir_/backup, where
// SetUp points the local cache.
constexpr const char* kClientInfo = "client_info.json";

// Builds a report answer that differs only by region, so a test can tell which of several writes
// reached the file. For region "south" the file text is
// {"code":200000,"client":{"location":{"region":"south","zone":"sz"}}}, the exact string the
// persistence tests compare against.
v1::Response ReportAnswer(const std::string& region) {
  v1::Response response;
  response.mutable_code()->set_value(200000);
  response.mutable_client()->mutable_location()->mutable_region()->set_value(region);
  response.mutable_client()->mutable_location()->mutable_zone()->set_value("sz");
  return response;
}

// Fixture shared by both test suites. Each test owns a directory under the system temp dir, named
// from the process id and the test name, so concurrent runs and other tests never see each other's
// backups.
class InMemoryRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capturing logger is installed before the registry exists, so the lines logged during
    // Init and Start are captured and can be checked.
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    dir_ = fs::temp_directory_path() / ("corvane-registry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run of the same test left behind; a stale backup there would be
    // loaded at start and change what the test sees.
    fs::remove_all(dir_);
    config_.Init();
    // Tests may change more local-cache settings between SetUp and StartRegistry. StartRegistry
    // calls SetDefault after these setters, and the tests expect the chosen values to still apply;
    // the first test finds this persist dir in the start-up log.
    LocalCache().SetPersistDir((dir_ / "backup").string());
    // A 1 ms retry interval keeps the retried reads and writes short. Tests that check the timer
    // itself set their own interval.
    LocalCache().SetPersistRetryInterval(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Tests often call Destroy themselves, so this can be a second call;
    // DestroyStopsAndJoinsTheWriter expects a repeated Destroy to succeed. It runs before the
    // directory is removed.
    if (registry_) (void)registry_->Destroy();
    fs::remove_all(dir_);
  }

  // Settings changed through this reference before StartRegistry apply to the next registry that
  // starts.
  LocalCacheConfigImpl& LocalCache() { return config_.GetConsumer().GetLocalCache(); }

  // Each call makes a new registry and replaces the previous one, so a restart test calls Destroy
  // first. With no supplier, the registry has no server connector; AFailedRegistration uses that
  // case.
  SDKStatus StartRegistry(Supplier* plugins = nullptr) {
    config_.SetDefault();
    registry_ = std::make_unique<localregistry::LocalCache>();
    InitContext ctx;
    ctx.Config = &config_;
    ctx.Plugins = plugins;
    // An Init failure is returned as it is, and Start is not attempted.
    if (auto st = registry_->Init(ctx); !st.ok()) return st;
    return registry_->Start();
  }

  // The backup file's text once it reads `expected`, or the last text seen at a generous deadline.
  static std::string AwaitFileText(const fs::path& path, const std::string& expected) {
    // Polls every 5 ms for up to 10 s. An absent or unreadable file counts as the empty string, so
    // awaiting "" waits for the file to be deleted. Returning the last text seen lets a failed
    // EXPECT_EQ print what was actually on disk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = ReadWholeFile(path.string());
      text = read.ok() ? *read : std::string();
      if (text == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
  }

  // Per-test root; the backups go in its "backup" subdirectory.
  fs::path dir_;
  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
  // Null until StartRegistry. TearDown checks it, so tests that never start a registry are fine.
  std::unique_ptr<localregistry::LocalCache> registry_;
};

TEST_F(InMemoryRegistryTest, PersistsTheLatestMessageAsProtobufJsonAndLoadsItBack) {
  ASSERT_TRUE(StartRegistry().ok());
  EXPECT_TRUE(base_log_->Contains("INFO LocalCache Real persistDir:" + (dir_ / "backup").string()));
  // Two writes to the same name: the test expects only the latest one, "south", to end up in the
  // file.
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("north")).ok());
  v1::Response latest = ReportAnswer("south");
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, latest).ok());
  // The message is changed after PersistMessage returns, and the file is still expected to read
  // "south". The content therefore has to be captured at call time.
  latest.mutable_client()->mutable_location()->mutable_region()->set_value("changed after the call");

  const fs::path file = dir_ / "backup" / kClientInfo;
  const std::string expected = R"({"code":200000,"client":{"location":{"region":"south","zone":"sz"}}})";
  EXPECT_EQ(AwaitFileText(file, expected), expected);
  // Masks the mode with perms::all and expects exactly owner read and write, that is 0600, with no
  // group or other bits.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Once the final text is in place, the test expects no sibling file named with a ".tmp" suffix
  // to remain.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  v1::Response loaded;
  // Loads the file back through the registry's own parser, closing the round trip from message to
  // JSON and back.
  ASSERT_TRUE(registry_->LoadPersistedMessage(kClientInfo, loaded).ok());
  EXPECT_EQ(loaded.client().location().region().value(), "south");
  EXPECT_EQ(loaded.code().value(), 200000u);
}

TEST_F(InMemoryRegistryTest, DamagedAndMissingFilesFailAndLeaveTheMessageAlone) {
  // With a read retry limit of 2, the error texts below show how retries are counted: a missing
  // file reports 0 retries, and an unparseable one reports 3.
  LocalCache().SetPersistMaxReadRetry(2);
  ASSERT_TRUE(StartRegistry().ok());
  v1::Response message = ReportAnswer("kept");
  const fs::path file = dir_ / "backup" / kClientInfo;

  // No file has been written yet, so the load fails with a disk error. The test expects no retry
  // for a file that cannot be read.
  auto missing = registry_->LoadPersistedMessage(kClientInfo, message);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->ErrorCode(), ErrCodeDiskError);
  EXPECT_THAT(missing.error()->Detail(),
              StartsWith("load message from " + file.string() + " failed after retry 0 times Corvane-3001"));
  EXPECT_THAT(missing.error()->Detail(), HasSubstr("fail to read file cache"));

  // Truncated JSON, so the file exists but cannot be parsed. This is the case that is retried.
  ASSERT_TRUE(WriteNewFile(file.string(), R"({"code":200000,"client":{"location":{"reg)").ok());
  auto damaged = registry_->LoadPersistedMessage(kClientInfo, message);
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error()->Detail(), StartsWith("load message from " + file.string() +
                                                    " failed after retry 3 times Fail to unmarshal file cache: "));
  // A failed load must leave the output message untouched; the region set before the load is still
  // there.
  EXPECT_EQ(message.client().location().region().value(), "kept");

  // Only the first JSON value counts: what follows it is not part of the message.
  ASSERT_TRUE(WriteNewFile(file.string(), R"({"code":200000} trailing {"code":1})").ok());
  // The message still holds a client from before, and has_client is false afterwards. The load
  // therefore replaces the message instead of merging into it, and the second object, with code 1,
  // is ignored.
  ASSERT_TRUE(registry_->LoadPersistedMessage(kClientInfo, message).ok());
  EXPECT_EQ(message.code().value(), 200000u);
  EXPECT_FALSE(message.has_client());
}

TEST_F(InMemoryRegistryTest, WritesNothingWhenPersistenceIsOff) {
  // With persistence off, PersistMessage still reports success.
  LocalCache().SetPersistEnable(false);
  ASSERT_TRUE(StartRegistry().ok());
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("south")).ok());
  // Destroy runs before the check, so nothing is still queued when the test looks; the backup
  // directory is not expected to have been created at all.
  ASSERT_TRUE(registry_->Destroy().ok());
  EXPECT_FALSE(fs::exists(dir_ / "backup"));
}

TEST_F(InMemoryRegistryTest, InitFailsWhenTheBackupDirectoryIsAFile) {
  // SetUp removed dir_, so it is created again before a plain file is placed where the backup
  // directory should go.
  fs::create_directories(dir_);
  ASSERT_TRUE(WriteNewFile((dir_ / "backup").string(), "not a directory").ok());
  auto st = StartRegistry();
  ASSERT_FALSE(st.ok());
  // The disk failure reaches the caller wrapped as an invalid-config error, with the disk error
  // kept as its cause.
  EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(st.error()->Detail(), "fail to init cachePersistHandler");
  EXPECT_EQ(st.error()->Cause().sdk_error()->ErrorCode(), ErrCodeDiskError);
}

TEST_F(InMemoryRegistryTest, DestroyStopsAndJoinsTheWriter) {
  ASSERT_TRUE(StartRegistry().ok());
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("south")).ok());
  ASSERT_TRUE(registry_->Destroy().ok());
  // Exactly one termination line, so the first Destroy stopped the background task once.
  EXPECT_EQ(base_log_->Count("eliminateExpiredCache of inmemory localRegistry has been terminated"), 1u);
  // A second Destroy succeeds and, as the unchanged count below shows, logs no second termination.
  ASSERT_TRUE(registry_->Destroy().ok());
  ASSERT_TRUE(registry_->Start().ok());  // a destroyed registry starts nothing again
  EXPECT_EQ(base_log_->Count("eliminateExpiredCache of inmemory localRegistry has been terminated"), 1u);
}

// A backup that cannot be written (its path is a directory) is tried again
// after the retry interval on a timer: other backups are written meanwhile,
// and Destroy ends the pending retry at once.
TEST_F(InMemoryRegistryTest, AFailedBackupWriteWaitsOnATimerAndHoldsUpNoOtherWrite) {
  // A one-hour interval means no retry can fire during the test. Destroy finishing quickly then
  // shows that it ends the pending wait instead of sleeping through it.
  LocalCache().SetPersistRetryInterval(std::chrono::hours(1));
  ASSERT_TRUE(StartRegistry().ok());
  // A directory in place of blocked.json makes every write to that name fail.
  fs::create_directories(dir_ / "backup" / "blocked.json");
  ASSERT_TRUE(registry_->PersistMessage("blocked.json", ReportAnswer("north")).ok());
  // Waits until the writer has taken up the blocked write, so the next message is queued behind a
  // write that has already failed.
  ASSERT_TRUE(testing::WaitFor([&] { return base_log_->Contains("Start to save cache to file"); }));
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("south")).ok());
  const std::string expected = R"({"code":200000,"client":{"location":{"region":"south","zone":"sz"}}})";
  // The second backup lands even though the first is waiting for its retry.
  EXPECT_EQ(AwaitFileText(dir_ / "backup" / kClientInfo, expected), expected);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry_->Destroy().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // No retry of the blocked write ran before Destroy ended it.
  EXPECT_EQ(base_log_->Count("retry times: 1"), 0u);
}

// The retries keep their count and their log lines: once the path is free
// again, the next attempt lands the latest message.
TEST_F(InMemoryRegistryTest, AFailedBackupWriteLandsOnALaterAttempt) {
  // 20 ms between attempts and up to 50 attempts give roughly a second of retries, long enough to
  // free the path partway through.
  LocalCache().SetPersistRetryInterval(std::chrono::milliseconds(20));
  LocalCache().SetPersistMaxWriteRetry(50);
  ASSERT_TRUE(StartRegistry().ok());
  const fs::path blocked = dir_ / "backup" / "blocked.json";
  fs::create_directories(blocked);
  ASSERT_TRUE(registry_->PersistMessage("blocked.json", ReportAnswer("north")).ok());
  // Waits for both the write failure and the first retry line, so at least one retry has failed
  // before the path is freed.
  ASSERT_TRUE(testing::WaitFor([&] {
    return base_log_->Contains("Fail to write cache file " + blocked.string()) && base_log_->Contains("retry times: 1");
  }));
  // Removing the directory frees the path; a later retry can now create the file.
  fs::remove_all(blocked);
  const std::string expected = R"({"code":200000,"client":{"location":{"region":"north","zone":"sz"}}})";
  EXPECT_EQ(AwaitFileText(blocked, expected), expected);
  // The start-of-save line appears once for this path, so retries are logged only by their own
  // lines and not as new saves.
  EXPECT_EQ(base_log_->Count("Start to save cache to file " + blocked.string()), 1u);
}

// ---- the service cache ----

const ServiceKey kGateway{"Corvane", "corvane.pushgateway"};
// Handlers in the fake connector are keyed by this service-plus-event key, so Push and PushError
// must use the same key the registry registered.
const ServiceEventKey kGatewayInstances{kGateway, EventInstances};

const ServiceKey kOtherService{"Corvane", "corvane.other"};

// Builds a discovery answer of type INSTANCE for key. An empty revision leaves the revision field
// unset. Each instance gets weight 100, host 10.0.0.<number of ids> and port 8000 plus the id's
// length. For example, ids {"b","a"} give total weight 200.
v1::DiscoverResponse InstancesAnswer(std::uint32_t code, const std::string& revision,
                                     const std::vector<std::string>& ids, const ServiceKey& key = kGateway) {
  v1::DiscoverResponse response;
  response.mutable_code()->set_value(code);
  response.set_type(v1::DiscoverResponse::INSTANCE);
  response.mutable_service()->mutable_name()->set_value(key.Service);
  response.mutable_service()->mutable_namespace_()->set_value(key.Namespace);
  if (!revision.empty()) response.mutable_service()->mutable_revision()->set_value(revision);
  for (const auto& id : ids) {
    auto* instance = response.add_instances();
    instance->mutable_id()->set_value(id);
    instance->mutable_host()->set_value("10.0.0." + std::to_string(ids.size()));
    instance->mutable_port()->set_value(static_cast<std::uint32_t>(8000 + id.size()));
    instance->mutable_weight()->set_value(100);
  }
  return response;
}

// Keeps the handlers the registry registers, so that a test pushes answers itself.
class FakeConnector final : public PluginBase, public ServerConnector {
 public:
  PluginType Type() const override { return TypeServerConnector; }
  std::string Name() const override { return "grpc"; }
  // Counts every attempt, refused ones included, so Registrations measures how often the registry
  // tried. A refused attempt stores no handler.
  SDKStatus RegisterServiceHandler(const ServiceEventHandler& handler) override {
    std::lock_guard lock(mu_);
    ++registrations_;
    if (refusing_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "refused"));
    // A repeated registration for the same key replaces the stored handler.
    handlers_[handler.Key] = handler;
    return {};
  }
  void Refuse(bool refusing) {
    std::lock_guard lock(mu_);
    refusing_ = refusing;
  }
  // Keys are recorded in call order, so a test can check exactly which watches were dropped.
  SDKStatus DeRegisterServiceHandler(const ServiceEventKey& key) override {
    std::lock_guard lock(mu_);
    deregistered_.push_back(key);
    handlers_.erase(key);
    return {};
  }
  // The instance and heartbeat calls are stubs that report success; the registry tests never
  // depend on them.
  SDKResult<InstanceRegisterResponse> RegisterInstance(const InstanceRegisterRequest&,
                                                       const std::map<std::string, std::string>&) override {
    return InstanceRegisterResponse{};
  }
  SDKStatus DeregisterInstance(const InstanceDeRegisterRequest&) override { return {}; }
  SDKStatus Heartbeat(const InstanceHeartbeatRequest&) override { return {}; }
  SDKResult<ReportClientResponse> ReportClient(const ReportClientRequest&) override { return ReportClientResponse{}; }
  SDKStatus UpdateServers(const ServiceEventKey&) override { return {}; }

  // Copies the handler out under the lock and calls it after the lock is released. A handler that
  // calls back into this connector therefore cannot block on the non-recursive mutex. at() throws
  // if nothing is registered for the key, so tests call LoadInstances first. The call is
  // synchronous, so state can be checked right after Push returns.
  void Push(const ServiceEventKey& key, const v1::DiscoverResponse& response) {
    std::shared_ptr<EventHandler> handler;
    {
      std::lock_guard lock(mu_);
      handler = handlers_.at(key).Handler;
    }
    handler->OnServiceUpdate(ServiceEvent{key, std::make_shared<const v1::DiscoverResponse>(response), nullptr});
  }
  // Sends an event with no data, only an error, the way a failed server fetch would arrive.
  void PushError(const ServiceEventKey& key, ErrCode code) {
    std::shared_ptr<EventHandler> handler;
    {
      std::lock_guard lock(mu_);
      handler = handlers_.at(key).Handler;
    }
    handler->OnServiceUpdate(ServiceEvent{key, nullptr, NewSDKError(code, nullptr, "pushed failure")});
  }
  int Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  std::vector<ServiceEventKey> Deregistered() const {
    std::lock_guard lock(mu_);
    return deregistered_;
  }

 private:
  // Mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  int registrations_ = 0;
  bool refusing_ = false;
  std::map<ServiceEventKey, ServiceEventHandler> handlers_;
  std::vector<ServiceEventKey> deregistered_;
};

// The manager as far as the registry uses it: the connector and the event subscribers.
class FakeSupplier final : public Supplier {
 public:
  explicit FakeSupplier(std::shared_ptr<FakeConnector> connector) : connector_(std::move(connector)) {}
  // Every server-connector lookup returns the one fake, whatever name is asked for. Any other
  // plugin type fails, and the name appears in the message.
  SDKResult<std::shared_ptr<Plugin>> GetPlugin(PluginType type, const std::string& name) const override {
    if (type == TypeServerConnector) return std::shared_ptr<Plugin>(connector_);
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "GetPlugin: plugin name {} not registered", name));
  }
  SDKResult<std::vector<std::shared_ptr<Plugin>>> GetPlugins(PluginType) const override {
    return std::vector<std::shared_ptr<Plugin>>{};
  }
  std::vector<std::string> GetPluginsByType(PluginType) const override { return {}; }
  SDKResult<std::shared_ptr<Plugin>> GetPluginById(std::int32_t) const override {
    return Fail(NewSDKError(ErrCodePluginError, nullptr, "none"));
  }
  void RegisterEventSubscriber(PluginEventType type, PluginEventHandler handler) override {
    subscribers_[type].push_back(std::move(handler));
  }
  // A function-local static empty list lets the method return a reference even for event types no
  // one subscribed to.
  const std::vector<PluginEventHandler>& GetEventSubscribers(PluginEventType type) const override {
    static const std::vector<PluginEventHandler> none;
    auto it = subscribers_.find(type);
    return it == subscribers_.end() ? none : it->second;
  }

 private:
  std::shared_ptr<FakeConnector> connector_;
  std::map<PluginEventType, std::vector<PluginEventHandler>> subscribers_;
};

class ServiceCacheTest : public InMemoryRegistryTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the directory, logger and config are ready before the
    // subscribers are added.
    InMemoryRegistryTest::SetUp();
    // Records the type of each plugin event in the order it arrives. The handler may run on a
    // registry thread, so events_ is guarded by events_mu_.
    for (auto type : {PluginEventType::OnServiceAdded, PluginEventType::OnServiceUpdated,
                      PluginEventType::OnServiceDeleted, PluginEventType::OnServiceLocalValueCreated}) {
      supplier_.RegisterEventSubscriber(type, PluginEventHandler{[this](const PluginEvent& event) {
                                          std::lock_guard lock(events_mu_);
                                          events_.push_back(event.EventType);
                                          return SDKStatus{};
                                        }});
    }
  }

  std::vector<PluginEventType> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }

  // For the gateway's instance data this is backup/svc#Corvane#corvane.pushgateway#instance.json,
  // as a later test checks.
  fs::path BackupFile() const { return dir_ / "backup" / CacheFileName(kGatewayInstances); }

  // Declared before supplier_, and members are initialized in declaration order, so the supplier
  // is built with a connector that already exists.
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  FakeSupplier supplier_{connector_};
  std::mutex events_mu_;
  std::vector<PluginEventType> events_;
};

TEST_F(ServiceCacheTest, ComparesStoresAndAnnouncesEveryAnswer) {
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  // Before any load, even the call that includes cached data gives a value that is not
  // initialized.
  EXPECT_FALSE(registry_->GetInstances(kGateway, true, false)->IsInitialized());
  // Loading returns a notifier that stays unset until the first answer for the key arrives.
  auto notifier = registry_->LoadInstances(kGateway);
  ASSERT_TRUE(notifier.ok());
  EXPECT_FALSE((*notifier)->IsNotified());

  // Pushed in the order b, a; the test expects index 0 to be "a", so the cache is expected to
  // order instances by id. Two instances of weight 100 give the total of 200 checked below.
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-1", {"b", "a"}));
  EXPECT_TRUE((*notifier)->IsNotified());
  auto first = registry_->GetInstances(kGateway, false, false);
  ASSERT_EQ(first->GetInstances().size(), 2u);
  EXPECT_EQ(first->GetInstances()[0]->GetId(), "a");
  EXPECT_EQ(first->GetRevision(), "rev-1");
  EXPECT_EQ(first->GetTotalWeight(), 200u);
  // Sets a local health status on "a" to check that it survives a later revision.
  first->GetInstanceLocalValue("a")->SetActiveDetectStatus(HealthCheckStatus::Dead);

  // A repeat of the same revision, and then code 200001, are both expected to leave the very same
  // cached object in place, compared by pointer.
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-1", {"b", "a"}));  // same revision: kept
  connector_->Push(kGatewayInstances, InstancesAnswer(200001, "rev-1", {}));          // no change
  EXPECT_EQ(registry_->GetInstances(kGateway, false, false), first);

  // A new revision replaces the value. Instance "b" leaves, "c" arrives and "a" stays.
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-2", {"a", "c"}));
  auto second = registry_->GetInstances(kGateway, false, false);
  EXPECT_EQ(second->GetRevision(), "rev-2");
  // An instance that stays keeps its local value.
  EXPECT_EQ(second->GetInstanceLocalValue("a")->GetActiveDetectStatus(), HealthCheckStatus::Dead);

  // Code 400202 turns the value into one that does not exist.
  connector_->Push(kGatewayInstances, InstancesAnswer(400202, "", {}));
  EXPECT_TRUE(registry_->GetInstances(kGateway, false, false)->IsNotExists());

  // One event per real change, in order. The repeat push and the 200001 push announce nothing, and
  // the local value is created before the service is announced as added.
  EXPECT_EQ(Events(),
            (std::vector<PluginEventType>{PluginEventType::OnServiceLocalValueCreated, PluginEventType::OnServiceAdded,
                                          PluginEventType::OnServiceUpdated, PluginEventType::OnServiceDeleted}));
}

TEST_F(ServiceCacheTest, CompareStatusesOfAnswers) {
  // A cached value built straight from a rev-1 answer, and below it a value built from a 400202
  // answer, so CompareResource can be called without a running registry.
  const auto cached = std::make_shared<const ServiceInstancesInProto>(
      std::make_shared<const v1::DiscoverResponse>(InstancesAnswer(200000, "rev-1", {"a"})), nullptr, nullptr,
      SvcPluginValues{}, false);
  const auto missing = std::make_shared<const ServiceInstancesInProto>(
      std::make_shared<const v1::DiscoverResponse>(InstancesAnswer(400202, "", {})), nullptr, nullptr,
      SvcPluginValues{}, false);
  struct Case {
    const RegistryValue* old_value;
    v1::DiscoverResponse answer;
    CachedStatus expected;
  };
  // Code 200001 means no change: without an old value it is CacheEmptyButNotChanged, and with one
  // it is CacheNotChanged. Code 400202 over a cached value is CacheDeleted. Real data over
  // nothing, or over a does-not-exist value, is CacheAdded. After that only the revision decides,
  // so rev-1 gives CacheNotChanged and rev-2 gives CacheChanged.
  const Case cases[] = {
      {nullptr, InstancesAnswer(200001, "", {}), CacheEmptyButNotChanged},
      {cached.get(), InstancesAnswer(200001, "", {}), CacheNotChanged},
      {cached.get(), InstancesAnswer(400202, "", {}), CacheDeleted},
      {nullptr, InstancesAnswer(200000, "rev-1", {"a"}), CacheAdded},
      {missing.get(), InstancesAnswer(200000, "rev-1", {"a"}), CacheAdded},
      {cached.get(), InstancesAnswer(200000, "rev-1", {"a"}), CacheNotChanged},
      {cached.get(), InstancesAnswer(200000, "rev-2", {"a"}), CacheChanged},
  };
  for (const Case& c : cases) {
    // The answer's debug text is attached, so a failing case shows which row it was.
    EXPECT_EQ(CompareResource(c.old_value, c.answer), c.expected) << c.answer.ShortDebugString();
  }
}

TEST_F(ServiceCacheTest, ConcurrentFirstLoadsRegisterOneWatch) {
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  // Eight threads race on the first load of the same key. The vector is sized up front and never
  // grows, so each thread writes only its own slot.
  std::vector<std::shared_ptr<Notifier>> notifiers(8);
  std::vector<std::thread> threads;
  for (auto& slot : notifiers) {
    threads.emplace_back([&] { slot = *registry_->LoadInstances(kGateway); });
  }
  for (auto& thread : threads) thread.join();
  // Only one watch is registered, and every caller receives the same notifier.
  EXPECT_EQ(connector_->Registrations(), 1);
  for (const auto& notifier : notifiers) EXPECT_EQ(notifier, notifiers[0]);
}

TEST_F(ServiceCacheTest, BackupsSurviveARestartAndStaleOnesServeOnlyWhenAskedFor) {
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  ASSERT_TRUE(registry_->LoadInstances(kGateway).ok());
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-1", {"a"}));
  const std::string expected = ResponseToJson(InstancesAnswer(200000, "rev-1", {"a"}));
  // The answer is pushed, and the test waits for its exact JSON in the backup file before Destroy,
  // so the restart below has something to load.
  ASSERT_EQ(AwaitFileText(BackupFile(), expected), expected);
  EXPECT_EQ(BackupFile().filename().string(), "svc#Corvane#corvane.pushgateway#instance.json");
  ASSERT_TRUE(registry_->Destroy().ok());

  // Fresh backup: served before the server answers.
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  // Nothing has been loaded from the server after the restart, yet the value is initialized from
  // the backup and marked as loaded from it.
  auto restored = registry_->GetInstances(kGateway, false, false);
  ASSERT_TRUE(restored->IsInitialized());
  EXPECT_TRUE(restored->IsCacheLoaded());
  EXPECT_EQ(restored->GetRevision(), "rev-1");
  ASSERT_TRUE(registry_->Destroy().ok());

  // Older than the usable age: only callers that include cached data get it.
  LocalCache().SetPersistAvailableInterval(std::chrono::nanoseconds(1));
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  // A stale backup stays hidden from callers that ask without cached data and is given to those
  // that ask with it.
  EXPECT_FALSE(registry_->GetInstances(kGateway, false, false)->IsInitialized());
  EXPECT_EQ(registry_->GetInstances(kGateway, true, false)->GetRevision(), "rev-1");
  // The server confirming the revision clears the loaded-from-backup mark.
  ASSERT_TRUE(registry_->LoadInstances(kGateway).ok());
  // Code 200001 with the same revision confirms the backup's data; after it, the value is no
  // longer marked as loaded from backup.
  connector_->Push(kGatewayInstances, InstancesAnswer(200001, "rev-1", {}));
  EXPECT_FALSE(registry_->GetInstances(kGateway, false, false)->IsCacheLoaded());
}

// "Does not exist" is a state of the value, not of its data, and it survives
// the backup file: the file holds the answer as it came, a restart reads it
// back as a deletion, and writing that back gives the same bytes.
TEST_F(ServiceCacheTest, ADeletionRoundTripsThroughTheBackupFile) {
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  ASSERT_TRUE(registry_->LoadInstances(kGateway).ok());
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-1", {"a"}));
  connector_->Push(kGatewayInstances, InstancesAnswer(400202, "", {}));
  EXPECT_TRUE(registry_->GetInstances(kGateway, false, false)->IsNotExists());
  // The file holds the 400202 answer as it came, not an empty instance list.
  const std::string expected = ResponseToJson(InstancesAnswer(400202, "", {}));
  ASSERT_EQ(AwaitFileText(BackupFile(), expected), expected);
  ASSERT_TRUE(registry_->Destroy().ok());

  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  // After the restart, the value read back from the file is itself a deletion.
  auto restored = registry_->GetInstances(kGateway, true, false);
  ASSERT_TRUE(restored->IsInitialized());
  EXPECT_TRUE(restored->IsNotExists());
  EXPECT_TRUE(restored->GetInstances().empty());
  // ResponseOf gives the answer behind the value; persisting it again must give the bytes of the
  // first file.
  const auto response = ResponseOf(*restored);
  ASSERT_NE(response, nullptr);
  ASSERT_TRUE(registry_->PersistMessage("again.json", *response).ok());
  EXPECT_EQ(AwaitFileText(dir_ / "backup" / "again.json", expected), expected);
}

TEST_F(ServiceCacheTest, AFailedRegistrationKeepsTheBackupAndTheNextLoadTriesAgain) {
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  ASSERT_TRUE(registry_->LoadInstances(kGateway).ok());
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-1", {"a"}));
  const std::string expected = ResponseToJson(InstancesAnswer(200000, "rev-1", {"a"}));
  ASSERT_EQ(AwaitFileText(BackupFile(), expected), expected);
  ASSERT_TRUE(registry_->Destroy().ok());

  struct Case {
    const char* name;
    bool with_connector;
  };
  // The same check runs with a connector that refuses registration and with no supplier at all;
  // each run starts a fresh registry over the same backup.
  for (const Case& c : {Case{"connector refuses", true}, Case{"no connector", false}}) {
    SCOPED_TRACE(c.name);
    connector_->Refuse(true);
    ASSERT_TRUE(StartRegistry(c.with_connector ? &supplier_ : nullptr).ok());
    auto failed = registry_->LoadInstances(kGateway);
    // The load fails because the watch cannot be registered.
    ASSERT_FALSE(failed.ok());
    // The backup's data stays, for callers that take cached data, and so does its file.
    EXPECT_EQ(registry_->GetInstances(kGateway, true, false)->GetRevision(), "rev-1");
    if (c.with_connector) {
      connector_->Refuse(false);
      // Once refusal is lifted, the next load tries to register again instead of reusing the
      // failed attempt.
      auto retried = registry_->LoadInstances(kGateway);
      ASSERT_TRUE(retried.ok());
      EXPECT_FALSE((*retried)->IsNotified()) << "a fresh registration waits for its answer";
    }
    // A later write has gone out: any deletion filed before it has run too.
    const std::string marker =
        std::string(R"({"code":200000,"client":{"location":{"region":")") + c.name + R"(","zone":"sz"}}})";
    ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer(c.name)).ok());
    ASSERT_EQ(AwaitFileText(dir_ / "backup" / kClientInfo, marker), marker);
    // The instance backup still holds the rev-1 answer; the failed registration did not delete it.
    auto kept = ReadWholeFile(BackupFile().string());
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, expected);
    ASSERT_TRUE(registry_->Destroy().ok());
  }
}

TEST_F(ServiceCacheTest, AFailurePushedForABackupDoesNotMakeItTheServersData) {
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  ASSERT_TRUE(registry_->LoadInstances(kGateway).ok());
  connector_->Push(kGatewayInstances, InstancesAnswer(200000, "rev-1", {"a"}));
  const std::string expected = ResponseToJson(InstancesAnswer(200000, "rev-1", {"a"}));
  ASSERT_EQ(AwaitFileText(BackupFile(), expected), expected);
  ASSERT_TRUE(registry_->Destroy().ok());

  // Makes the reloaded backup stale, so only calls that include cached data can see it.
  LocalCache().SetPersistAvailableInterval(std::chrono::nanoseconds(1));  // a stale backup
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  ASSERT_TRUE(registry_->LoadInstances(kGateway).ok());
  // A pushed failure must not promote the stale backup to server data. The call without cached
  // data still gets an uninitialized value.
  connector_->PushError(kGatewayInstances, ErrCodeNetworkError);
  EXPECT_FALSE(registry_->GetInstances(kGateway, false, false)->IsInitialized());
  EXPECT_EQ(registry_->GetInstances(kGateway, true, false)->GetRevision(), "rev-1");
  // The server's own answer does make it so.
  connector_->Push(kGatewayInstances, InstancesAnswer(200001, "rev-1", {}));
  // A 200001 answer confirming rev-1 makes the backup's data count as the server's.
  EXPECT_EQ(registry_->GetInstances(kGateway, false, false)->GetRevision(), "rev-1");
}

TEST_F(ServiceCacheTest, BadBackupFilesAreSkippedAtStart) {
  fs::create_directories(dir_ / "backup");
  const ServiceKey other{"Other", "svc"};
  struct Case {
    std::string name;
    v1::DiscoverResponse content;
  };
  // Four bad files: an unknown kind suffix, a correct name holding another service's answer, a
  // name with an undecodable %zz escape, and an instance answer saved under a routing name.
  const Case cases[] = {
      {"svc#Corvane#corvane.pushgateway#unknownkind.json", InstancesAnswer(200000, "r", {"a"})},
      {"svc#Corvane#corvane.pushgateway#instance.json", InstancesAnswer(200000, "r", {"a"}, other)},
      {"svc#Corvane#bad%zz#instance.json", InstancesAnswer(200000, "r", {"a"})},
      {"svc#Other#svc#routing.json", InstancesAnswer(200000, "r", {"a"}, other)},  // an instance answer as routing
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteNewFile((dir_ / "backup" / c.name).string(), ResponseToJson(c.content)).ok());
  }
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  EXPECT_FALSE(registry_->GetInstances(kGateway, true, false)->IsInitialized());
  EXPECT_FALSE(registry_->FindObject(ServiceEventKey{other, EventRouting}));
  // Each bad file produces one failure line, and start-up still succeeds.
  EXPECT_EQ(base_log_->Count("fail to load cache from file"), 4u);
  EXPECT_TRUE(base_log_->Contains("unknow event type unknownkind"));
  EXPECT_TRUE(base_log_->Contains("Fail to validate file cache: "));
}

TEST_F(ServiceCacheTest, FileNamesEscapeNamesAsQueryComponents) {
  const ServiceEventKey key{{"a b", "x/y"}, EventInstances};
  // Names are escaped like URL query components: the space becomes "+" and "/" becomes "%2F", so
  // "#" stays free to separate the parts.
  EXPECT_EQ(CacheFileName(key), "svc#a+b#x%2Fy#instance.json");
  // Parsing the name back gives the original key, escapes included.
  auto back = KeyOfCacheFileName("svc#a+b#x%2Fy#instance.json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, key);
  EXPECT_EQ(CacheFileName({{"ns", "svc"}, EventRouting}), "svc#ns#svc#routing.json");
}

TEST_F(ServiceCacheTest, UnreadDataExpiresButWatchedDataStays) {
  // A 200 ms expiry lets unread data age out within the test.
  LocalCache().SetServiceExpireTime(std::chrono::milliseconds(200));
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  const ServiceKey watched{"Corvane", "watched"};
  for (const ServiceKey& key : {kGateway, watched}) {
    ASSERT_TRUE(registry_->LoadInstances(key).ok());
    connector_->Push({key, EventInstances}, InstancesAnswer(200000, "rev-1", {"a"}, key));
  }
  // Only the second service is watched, so it is expected to stay while the gateway's data, which
  // nothing reads, expires.
  registry_->WatchService({watched, EventInstances});
  // Waits until the gateway's backup is written, so its removal on expiry can be observed below.
  ASSERT_EQ(AwaitFileText(BackupFile(), ResponseToJson(InstancesAnswer(200000, "rev-1", {"a"}))),
            ResponseToJson(InstancesAnswer(200000, "rev-1", {"a"})));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms, up to 10 s, until the gateway's entry is gone.
  while (registry_->FindObject(kGatewayInstances) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(registry_->FindObject(kGatewayInstances));
  EXPECT_TRUE(registry_->FindObject({watched, EventInstances}));
  // Expiry drops the gateway's watch at the connector, and only that one.
  EXPECT_EQ(connector_->Deregistered(), std::vector<ServiceEventKey>{kGatewayInstances});
  // Awaiting "" waits for the file to disappear, because AwaitFileText reads an absent file as
  // empty.
  EXPECT_EQ(AwaitFileText(BackupFile(), ""), "");
  EXPECT_FALSE(fs::exists(BackupFile()));
  EXPECT_TRUE(base_log_->Contains("expired, lastVisited: "));
}

TEST_F(ServiceCacheTest, ReadingAServiceListKeepsItFromExpiring) {
  LocalCache().SetServiceExpireTime(std::chrono::milliseconds(200));
  ASSERT_TRUE(StartRegistry(&supplier_).ok());
  const ServiceEventKey services{kGateway, EventServices};
  ASSERT_TRUE(registry_->LoadServices(kGateway).ok());
  // A services answer, made from an instance answer with no instances and its type changed to
  // SERVICES.
  v1::DiscoverResponse answer = InstancesAnswer(200000, "rev-1", {});
  answer.set_type(v1::DiscoverResponse::SERVICES);
  connector_->Push(services, answer);
  ASSERT_TRUE(registry_->LoadInstances(kOtherService).ok());  // never read: expires
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads the service list every 10 ms, well inside the 200 ms expiry, until the unread instance
  // entry has expired.
  while (registry_->FindObject({kOtherService, EventInstances}) && std::chrono::steady_clock::now() < deadline) {
    (void)registry_->GetServicesByMeta(kGateway, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(registry_->FindObject({kOtherService, EventInstances}));
  EXPECT_TRUE(registry_->FindObject(services));
  // The expiry line names the time of the last read, not the idle time.
  EXPECT_TRUE(base_log_->Contains(", lastVisited: 20"));
}

TEST_F(ServiceCacheTest, ValidatesAnswersAgainstTheirKey) {
  v1::Client not_an_answer;
  // A message that is not a discovery answer is rejected with an RPC error code.
  auto wrong_type = ValidateMessage(&kGatewayInstances, not_an_answer);
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->Code, ErrorCodeRpcError);

  // Code 500000 counts as a server error, and the answer's info text becomes the error message.
  v1::DiscoverResponse exception = InstancesAnswer(500000, "", {});
  exception.mutable_info()->set_value("store down");
  v1::DiscoverResponse cluster = InstancesAnswer(200000, "", {});
  cluster.set_type(v1::DiscoverResponse::CLUSTER);
  v1::DiscoverResponse no_service = InstancesAnswer(200000, "", {});
  no_service.clear_service();
  v1::DiscoverResponse routing = InstancesAnswer(200000, "", {});
  routing.set_type(v1::DiscoverResponse::ROUTING);
  struct Case {
    v1::DiscoverResponse answer;
    std::int32_t code;
    std::string message;
  };
  // Each row breaks one rule: a server exception, a type not handled for this key, no service at
  // all (the message then carries the answer's JSON), the wrong namespace, and a type other than
  // the key's event type.
  const Case cases[] = {
      {exception, ErrCodeServerError, "store down"},
      {cluster, ErrCodeInvalidServerResponse, "invalid event type CLUSTER"},
      {no_service, ErrCodeInvalidServerResponse,
       "service is empty, response text is {\"code\":200000,\"type\":\"INSTANCE\"}"},
      {InstancesAnswer(200000, "", {}, {"Other", "svc"}), ErrCodeInvalidServerResponse,
       "namespace not match, expect Corvane, found Other"},
      {routing, ErrCodeInvalidServerResponse, "eventType not match, expect instance, found routing"},
  };
  for (const Case& c : cases) {
    auto invalid = ValidateMessage(&kGatewayInstances, c.answer);
    ASSERT_TRUE(invalid) << c.message;
    EXPECT_EQ(invalid->Code, c.code);
    EXPECT_EQ(invalid->Message, c.message);
  }
  // A well-formed answer for the key is expected to produce no error.
  EXPECT_FALSE(ValidateMessage(&kGatewayInstances, InstancesAnswer(200000, "r", {"a"})));
  // With no key, there is nothing to match against, so even an answer for another namespace
  // passes.
  EXPECT_FALSE(ValidateMessage(nullptr, InstancesAnswer(200000, "", {}, {"Other", "svc"})));
}

}  // namespace
}  // namespace corvane::localregistry
