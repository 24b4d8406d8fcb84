// Client contexts that use the development centre as their discovery server:
// the road from the centre's Discover stream into the local registry and its
// backup files, with real contexts on loopback.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/log.h"
#include "devcentre/devcentre.h"
#include "sdk/api/builtin_plugins.h"
#include "sdk/api/context_impl.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/manager.h"
#include "support/capturing_logger.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using testing::CountEntries;
using testing::CountOwnThreads;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const ServiceKey kGateway{"Corvane", "corvane.pushgateway"};
const ServiceKey kOrders{"Production", "orders"};

std::string Declared(int weight) {
  return "services:\n  - namespace: Production\n    name: orders\n    instances:\n"
         "      - {host: 10.0.0.5, port: 8080, weight: " +
         std::to_string(weight) + "}\n";
}

class DiscoveryContextTest : public ::testing::Test {
 protected:
  // The work directory is allocated once and never destroyed, so it outlives every test in the
  // suite. The process moves into it before any context exists, and the built-in plugins are
  // registered once for all tests.
  static void SetUpTestSuite() {
    static testing::TempDir* work = new testing::TempDir();
    fs::current_path(work->path());
    RegisterBuiltinPlugins();
  }

  void SetUp() override {
    // The capturing logger is installed before the centre and any context start, so the stream
    // message counted near the end of the first test is not missed.
    log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    StartCentre();
  }

  void StartCentre() {
    devcentre::DevCentreOptions options;
    options.root = root_.path();
    // Port 0 lets the centre bind free ports. The log sink drops the centre's own lines; only the
    // client's log is captured.
    options.config_port = options.discovery_port = options.event_port = 0;
    options.rescan = std::chrono::seconds(0);
    options.log_sink = [](std::string_view) {};
    auto started = devcentre::DevCentre::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    centre_ = std::move(started).value();
    // The address is read back after the start because, with port 0, only the running centre knows
    // which port it bound.
    discovery_address_ = centre_->discovery_address();
  }

  // The devcentre as discovery server; service data refreshed every 200 ms (plus up to 2 s of spread).
  std::shared_ptr<ConfigurationImpl> Configuration() {
    // Each call builds a fresh configuration over the same backup directory, so a context created
    // after the first is destroyed finds the files the first one wrote.
    auto config = std::make_shared<ConfigurationImpl>();
    config->Init();
    config->GetGlobal().GetServerConnector().SetAddresses({discovery_address_});
    config->GetGlobal().GetServerConnector().SetConnectTimeout(milliseconds(200));
    config->GetConsumer().GetLocalCache().SetPersistDir(backup_.path());
    config->GetConsumer().GetLocalCache().SetServiceRefreshInterval(milliseconds(200));
    return config;
  }

  // On failure this records a non-fatal expectation and returns null, leaving callers to ASSERT on
  // the result.
  static std::shared_ptr<LocalRegistry> Registry(SDKContext& context) {
    auto registry = Internals(context).GetPlugins().GetPluginAs<LocalRegistry>(TypeLocalRegistry, "inmemory");
    EXPECT_TRUE(registry.ok());
    return registry.ok() ? *registry : nullptr;
  }

  // LoadInstances only starts the fetch. The notifier's WaitUntil blocks for up to 20 s until data
  // arrives, and only then is the registry read.
  static ServiceInstancesPtr Load(LocalRegistry& registry, const ServiceKey& key) {
    auto notifier = registry.LoadInstances(key);
    EXPECT_TRUE(notifier.ok());
    if (notifier.ok()) {
      EXPECT_TRUE((*notifier)->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    }
    return registry.GetInstances(key, false, false);
  }

  testing::TempDir root_;
  testing::TempDir backup_;
  std::unique_ptr<devcentre::DevCentre> centre_;
  std::string discovery_address_;
  std::shared_ptr<testing::CapturingLogger> log_;
};

TEST_F(DiscoveryContextTest, FetchesTheGatewayKeepsItFreshBacksItUpAndServesTheBackupWithTheCentreDown) {
  auto context = InitContextByConfig(Configuration());
  ASSERT_TRUE(context.ok()) << context.error()->Error();
  auto registry = Registry(**context);
  ASSERT_TRUE(registry);

  auto gateway = Load(*registry, kGateway);
  // The centre serves this key with no declared file in the tree: one instance on loopback at the
  // centre's event port.
  ASSERT_EQ(gateway->GetInstances().size(), 1u);
  EXPECT_EQ(gateway->GetInstances()[0]->GetHost(), "127.0.0.1");
  EXPECT_EQ(gateway->GetInstances()[0]->GetPort(), static_cast<std::uint32_t>(centre_->event_port()));
  // This data came from the live server, not the backup, unlike the read after the restart.
  EXPECT_FALSE(gateway->IsCacheLoaded());
  const fs::path backup = fs::path(backup_.path()) / "svc#Corvane#corvane.pushgateway#instance.json";
  // The backup file is written asynchronously and is named from the namespace and service, so its
  // existence is polled rather than checked once.
  EXPECT_TRUE(testing::WaitFor([&] { return fs::exists(backup); }));

  // A declared service, changed in the tree while the client holds it.
  testing::WriteFile(root_.path() + "/.corvane-services.yaml", Declared(50));
  // This is polled through Load because the centre must first notice the newly written file.
  ASSERT_TRUE(testing::WaitFor([&] { return Load(*registry, kOrders)->GetInstances().size() == 1; }));
  // The revision is captured so that the next wait detects any change, not only the weight.
  const std::string first_revision = registry->GetInstances(kOrders, false, false)->GetRevision();
  const auto changed_at = std::chrono::steady_clock::now();
  testing::WriteFile(root_.path() + "/.corvane-services.yaml", Declared(70));
  ASSERT_TRUE(
      testing::WaitFor([&] { return registry->GetInstances(kOrders, false, false)->GetRevision() != first_revision; }));
  const auto delay = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - changed_at);
  std::cerr << "declared service change reached the registry after " << delay.count() << " ms\n";
  EXPECT_EQ(registry->GetInstances(kOrders, false, false)->GetInstances()[0]->GetWeight(), 70u);
  // Every refresh so far went over one stream.
  EXPECT_EQ(log_->Count("receiveAndNotify of streamingClient"), 1u);

  (*context)->Destroy();
  // The centre goes down only after the first context is destroyed, so the next context starts
  // with no server to reach.
  centre_.reset();

  // The centre is down: the backup serves at once.
  auto restarted = InitContextByConfig(Configuration());
  ASSERT_TRUE(restarted.ok()) << restarted.error()->Error();
  // This reads straight from the registry without Load or any wait, so the instance can only have
  // come from the backup loaded during init.
  auto from_backup = Registry(**restarted)->GetInstances(kGateway, false, false);
  ASSERT_EQ(from_backup->GetInstances().size(), 1u);
  EXPECT_TRUE(from_backup->IsCacheLoaded());
  // An equal revision shows that the backup kept the live data unchanged.
  EXPECT_EQ(from_backup->GetRevision(), gateway->GetRevision());
  (*restarted)->Destroy();
}

TEST_F(DiscoveryContextTest, ContextsWithAnOpenStreamLeaveNoThreadOrDescriptorBehind) {
  int threads_with_stream = 0;
  auto round = [&] {
    auto context = InitContextByConfig(Configuration());
    ASSERT_TRUE(context.ok()) << context.error()->Error();
    ASSERT_EQ(Load(*Registry(**context), kGateway)->GetInstances().size(), 1u);
    // Threads are counted while the context is still alive with its stream open. Destroy follows
    // the count.
    threads_with_stream = CountEntries("/proc/self/task");
    (*context)->Destroy();
  };
  round();  // process-wide helpers (clock, executor, gRPC) exist before counting
  // Only a figure for the log: on a loaded machine the shared executor may add
  // a worker meanwhile and hide the drop. Leaks are what the rounds below check.
  (void)testing::WaitFor([&] { return CountEntries("/proc/self/task") < threads_with_stream; },
                         std::chrono::seconds(5));
  std::cerr << "threads while a context holds an open stream: " << threads_with_stream - CountEntries("/proc/self/task")
            << " more than without it\n";
  // The baseline is taken after the warm-up round, so one-time process helpers are already counted
  // in it.
  const int threads_before = CountOwnThreads();
  const int fds_before = CountEntries("/proc/self/fd");
  // Fifty rounds with a slack of two means a leak of even one thread or descriptor per round would
  // exceed the bound by far: about 50 against 2.
  for (int i = 0; i < 50; ++i) round();
  EXPECT_TRUE(testing::WaitFor([&] { return CountOwnThreads() <= threads_before + 2; }))
      << CountOwnThreads() << " threads, " << threads_before << " before";
  EXPECT_TRUE(testing::WaitFor([&] { return CountEntries("/proc/self/fd") <= fds_before + 2; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds_before << " before";
}

}  // namespace
}  // namespace corvane
