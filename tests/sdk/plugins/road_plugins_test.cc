// The plugins on the configuration client's road inside a plugin manager:
// which take part in each run mode, and the settings kinds they register.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "corvane/config/configuration_impl.h"
#include "sdk/contracts/manager.h"
#include "sdk/plugins/events/pushgateway/pushgateway_reporter.h"
#include "sdk/plugins/loadbalancer/load_balancers.h"
#include "sdk/plugins/localregistry/inmemory/local_cache.h"
#include "sdk/plugins/location/chain/chain_provider.h"
#include "sdk/plugins/serverconnector/grpc/grpc_connector.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"

namespace corvane {
namespace {

using ::testing::UnorderedElementsAre;

// The six plugin kinds the first test initialises together. Each kind has a matching registration
// call in SetUp.
constexpr std::array kTypes{TypeServerConnector, TypeLoadBalancer,  TypeStatReporter,
                            TypeEventReporter,   TypeLocalRegistry, TypeLocationProvider};

class RoadPluginsTest : public ::testing::Test {
 protected:
  // Registers every plugin before config_.Init(), so that the plugins and the settings kinds they
  // register are known when the configuration is built and later defaulted.
  void SetUp() override {
    serverconnector::RegisterGrpcServerConnector();
    localregistry::RegisterInMemoryLocalRegistry();
    loadbalancer::RegisterLoadBalancers();
    prometheus::RegisterPrometheusStatReporter();
    pushgateway::RegisterPushgatewayReporter();
    location::RegisterChainLocationProvider();
    config_.Init();
    // Gives the server connector one loopback address. These tests only check which plugins exist
    // and never assert on traffic to it.
    config_.GetGlobal().GetServerConnector().SetAddresses({"127.0.0.1:1"});
    // Starts the local cache without persistence for every test in this fixture.
    config_.GetConsumer().GetLocalCache().SetPersistEnable(false);
  }

  ConfigurationImpl config_;
  // Shared by both passes of the first test through ctx.ValueCtx, so it outlives each pass's
  // PluginManager.
  ValueContext values_;
};

TEST_F(RoadPluginsTest, BesideAnAgentOnlyTheServerConnectorStandsAside) {
  // Each mode gets a fresh PluginManager built from the same config_. SetDefault is rerun after
  // each SetMode.
  for (const RunMode mode : {ModeNoAgent, ModeWithAgent}) {
    config_.GetGlobal().GetSystem().SetMode(mode);
    config_.SetDefault();
    PluginManager plugins;
    InitContext ctx;
    ctx.Config = &config_;
    ctx.Plugins = &plugins;
    ctx.ValueCtx = &values_;
    ASSERT_TRUE(plugins.InitPlugins(kTypes, nullptr, {}, ctx).ok()) << mode;
    ASSERT_TRUE(plugins.StartPlugins().ok());

    // Only the grpc server connector depends on the mode: it is present for ModeNoAgent and absent
    // for ModeWithAgent. Every other check below expects the same result in both modes.
    EXPECT_EQ(plugins.GetPlugin(TypeServerConnector, "grpc").ok(), mode == ModeNoAgent);
    // Exactly these five load balancers, in any order.
    EXPECT_THAT(plugins.GetPluginsByType(TypeLoadBalancer),
                UnorderedElementsAre("hash", "maglev", "zqcst", "ringHash", "weightedRandom"));
    EXPECT_TRUE(plugins.GetPluginAs<LocalRegistry>(TypeLocalRegistry, "inmemory").ok());
    EXPECT_TRUE(plugins.GetPluginAs<events::EventReporter>(TypeEventReporter, "pushgateway").ok());
    EXPECT_TRUE(plugins.GetPluginAs<LocationProvider>(TypeLocationProvider, "chain").ok());

    // The metrics reporter takes every statistic and names its endpoint for the client report.
    auto stats = plugins.GetPluginAs<StatReporter>(TypeStatReporter, "prometheus");
    ASSERT_TRUE(stats.ok());
    EXPECT_TRUE((*stats)->ReportStat(SDKCfgStat, {}).ok());
    const StatInfo info = (*stats)->Info();
    // The expected value copies Port from info itself, so this pins only the name, the "/metrics"
    // path and the "http" scheme. The port is only required to be nonzero.
    EXPECT_EQ(info, (StatInfo{"prometheus", info.Port, "/metrics", "http"}));
    EXPECT_GT(info.Port, 0u);
    // Destroyed and checked at the end of each pass, before the next mode builds its own manager.
    EXPECT_TRUE(plugins.DestroyPlugins().ok());
  }
}

TEST_F(RoadPluginsTest, ReporterSettingsAreReadIntoTheirRecordsAndDefaulted) {
  YAML::Node gateway;
  gateway["address"] = "gw:8080";
  config_.GetGlobal().GetEventReporter().SetEnable(true);
  // Only the address is given, so every other pushgateway field must come from defaults.
  config_.GetGlobal().GetEventReporter().GetPlugin().SetPluginConfigMap("pushgateway", gateway);
  YAML::Node metrics;
  metrics["type"] = "push";
  config_.GetGlobal().GetStatReporter().GetPlugin().SetPluginConfigMap("prometheus", metrics);
  // SetDefault runs after both plugin maps are set, so it fills only the fields the YAML left out.
  // Verify must then accept the result.
  config_.SetDefault();
  ASSERT_TRUE(config_.Verify().ok());

  const auto* gateway_settings =
      config_.GetGlobal().GetEventReporter().GetPlugin().GetPluginConfigAs<pushgateway::Config>("pushgateway");
  ASSERT_NE(gateway_settings, nullptr);
  EXPECT_EQ(gateway_settings->Address, "gw:8080");
  // Not in the YAML, so this and the queue size of 512 are the defaulted values.
  EXPECT_EQ(gateway_settings->ServiceName, "corvane.pushgateway");
  EXPECT_EQ(gateway_settings->EventQueueSize, 512);

  const auto* metric_settings =
      config_.GetGlobal().GetStatReporter().GetPlugin().GetPluginConfigAs<prometheus::Config>("prometheus");
  ASSERT_NE(metric_settings, nullptr);
  EXPECT_EQ(metric_settings->Type, "push");
  // Type is taken from the YAML while the 15 s interval is a default.
  EXPECT_EQ(metric_settings->Interval.Get(), std::chrono::seconds(15));

  // The grpc connector has a settings record even though this test set no map for it.
  EXPECT_NE(config_.GetGlobal().GetServerConnector().GetPlugin().GetPluginConfigAs<plugincommon::NetworkConfig>("grpc"),
            nullptr);
}

}  // namespace
}  // namespace corvane
