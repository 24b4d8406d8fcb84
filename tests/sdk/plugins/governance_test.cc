#include <gtest/gtest.h>

#include "corvane/config/configuration_impl.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/manager.h"
#include "sdk/plugins/governance/governance_plugins.h"

namespace corvane {
namespace {

const std::vector<PluginType> kGovernanceTypes = {TypeServiceRouter, TypeHealthCheck, TypeCircuitBreaker,
                                                  TypeWeightAdjuster, TypeRateLimiter};

struct Context {
  explicit Context(RunMode mode) {
    governance::RegisterGovernancePlugins();
    config.Init();
    config.GetGlobal().GetSystem().SetMode(mode);
    init.Config = &config;
  }
  ConfigurationImpl config;
  InitContext init;
  PluginManager plugins;
};

TEST(GovernancePlugins, JoinTheContextLifeCycle) {
  Context ctx(ModeNoAgent);
  ASSERT_TRUE(ctx.plugins.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());
  ASSERT_TRUE(ctx.plugins.StartPlugins().ok());
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeServiceRouter).size(), 7u);
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeHealthCheck), (std::vector<std::string>{"http", "tcp", "udp"}));
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeRateLimiter), (std::vector<std::string>{"reject", "unirate"}));
  EXPECT_TRUE(ctx.plugins.GetPlugin(TypeCircuitBreaker, "composite").ok());
  EXPECT_TRUE(ctx.plugins.GetPlugin(TypeWeightAdjuster, "rateDelayAdjuster").ok());
  EXPECT_TRUE(ctx.plugins.DestroyPlugins().ok());
}

TEST(GovernancePlugins, ProbesAndLimitersStandAsideBesideAnAgent) {
  Context ctx(ModeWithAgent);
  ASSERT_TRUE(ctx.plugins.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());
  EXPECT_TRUE(ctx.plugins.GetPluginsByType(TypeHealthCheck).empty());
  EXPECT_TRUE(ctx.plugins.GetPluginsByType(TypeRateLimiter).empty());
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeServiceRouter).size(), 7u);
}

TEST(GovernancePlugins, RoutersHandTheirInputThroughAsOneCluster) {
  Context ctx(ModeNoAgent);
  ASSERT_TRUE(ctx.plugins.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());
  RouteCluster input;
  input.Instances.resize(3);
  for (const auto& name : ctx.plugins.GetPluginsByType(TypeServiceRouter)) {
    auto router = ctx.plugins.GetPluginAs<ServiceRouter>(TypeServiceRouter, name);
    ASSERT_TRUE(router.ok()) << name;
    auto output = (*router)->GetFilteredInstances(input);
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->Instances, input.Instances) << name;
  }
}

}  // namespace
}  // namespace corvane
