/*
 * Checks which governance plugins a PluginManager creates for the five governance types once
 * RegisterGovernancePlugins has run: exactly the ones the consumer chains name, with health checks
 * and rate limiters absent beside an agent. Context builds the configuration, optionally naming
 * every router, three probes and the composite breaker, and holds the InitContext and manager each
 * test initializes. One test calls every created router with a three-instance cluster and expects
 * it back unchanged.
 */
#include <gtest/gtest.h>

#include "corvane/config/configuration_impl.h"
#include "corvane/config/server_services.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/manager.h"
#include "sdk/plugins/governance/governance_plugins.h"

namespace corvane {
namespace {

// The plugin types every InitPlugins call in these tests covers.
const std::vector<PluginType> kGovernanceTypes = {TypeServiceRouter, TypeHealthCheck, TypeCircuitBreaker,
                                                  TypeWeightAdjuster, TypeRateLimiter};

// All seven routers, in alphabetical order: the order the tests expect GetPluginsByType to return.
const std::vector<std::string> kAllRouters = {"canaryRouter",      "dstMetaRouter",   "filterOnlyRouter",
                                              "nearbyBasedRouter", "ruleBasedRouter", "setDivisionRouter",
                                              "zeroProtectRouter"};

struct Context {
  // With `name_all`, the chains name every router, probe and breaker.
  explicit Context(RunMode mode, bool name_all = true) {
    // Registration happens before the configuration is read, once per Context.
    governance::RegisterGovernancePlugins();
    config.Init();
    config.GetGlobal().GetSystem().SetMode(mode);
    if (name_all) {
      auto& consumer = config.GetConsumer();
      consumer.GetServiceRouter().SetChain(kAllRouters);
      // Probes are named only when checks are on: with "never", the tcp chain below creates
      // nothing.
      consumer.GetHealthCheck().SetWhen("always");
      consumer.GetHealthCheck().SetChain({"http", "tcp", "udp"});
      // The breaker chain counts only when breaking is enabled, as the third test shows with it
      // left off.
      consumer.GetCircuitBreaker().SetEnable(true);
      consumer.GetCircuitBreaker().SetChain({"composite"});
    }
    // Init carries only the configuration; InitPlugins gets nullptr and an empty list for its
    // other arguments.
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
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeServiceRouter), kAllRouters);
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeHealthCheck), (std::vector<std::string>{"http", "tcp", "udp"}));
  EXPECT_TRUE(ctx.plugins.GetPlugin(TypeCircuitBreaker, "composite").ok());
  EXPECT_TRUE(ctx.plugins.DestroyPlugins().ok());
}

// With an agent, no health checks or rate limiters are created, while all seven routers still are.
TEST(GovernancePlugins, ProbesAndLimitersStandAsideBesideAnAgent) {
  Context ctx(ModeWithAgent);
  ASSERT_TRUE(ctx.plugins.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());
  EXPECT_TRUE(ctx.plugins.GetPluginsByType(TypeHealthCheck).empty());
  EXPECT_TRUE(ctx.plugins.GetPluginsByType(TypeRateLimiter).empty());
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeServiceRouter).size(), 7u);
}

// Placeholders are registered, but a context creates only those its chains name.
TEST(GovernancePlugins, AContextCreatesExactlyWhatItsChainsName) {
  Context ctx(ModeNoAgent, /*name_all=*/false);
  ctx.config.GetConsumer().GetServiceRouter().SetChain({"ruleBasedRouter"});
  // Routers named in the after-chain are created too.
  ctx.config.GetConsumer().GetServiceRouter().SetAfterChain({"zeroProtectRouter"});
  ctx.config.GetConsumer().GetHealthCheck().SetWhen("never");
  ctx.config.GetConsumer().GetHealthCheck().SetChain({"tcp"});           // checks are off: not named
  ctx.config.GetConsumer().GetCircuitBreaker().SetChain({"composite"});  // breaking is off: not named
  ASSERT_FALSE(GetServerServices(ctx.config).All().empty()) << "the system clusters name the cache's two routers";
  ASSERT_TRUE(ctx.plugins.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());

  // filterOnlyRouter is the engine's fallback final router, so it is always named.
  EXPECT_EQ(ctx.plugins.GetPluginsByType(TypeServiceRouter),
            (std::vector<std::string>{"dstMetaRouter", "filterOnlyRouter", "nearbyBasedRouter", "ruleBasedRouter",
                                      "zeroProtectRouter"}));
  for (const PluginType type : {TypeHealthCheck, TypeCircuitBreaker, TypeWeightAdjuster, TypeRateLimiter}) {
    EXPECT_TRUE(ctx.plugins.GetPluginsByType(type).empty()) << static_cast<int>(type);
  }
  // A registered placeholder no chain names is unknown to this context, not an invalid type.
  EXPECT_EQ(ctx.plugins.GetPlugin(TypeServiceRouter, "canaryRouter").error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(ctx.plugins.GetPlugin(TypeRateLimiter, "unirate").error()->ErrorCode(), ErrCodeAPIInvalidConfig);

  // The configuration is read at InitPlugins, so these changes affect only the new manager, not
  // ctx.plugins.
  ctx.config.GetConsumer().GetHealthCheck().SetWhen("always");
  ctx.config.GetConsumer().GetCircuitBreaker().SetEnable(true);
  PluginManager second;
  ASSERT_TRUE(second.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());
  EXPECT_EQ(second.GetPluginsByType(TypeHealthCheck), (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(second.GetPluginsByType(TypeCircuitBreaker), (std::vector<std::string>{"composite"}));
}

TEST(GovernancePlugins, RoutersHandTheirInputThroughAsOneCluster) {
  Context ctx(ModeNoAgent);
  ASSERT_TRUE(ctx.plugins.InitPlugins(kGovernanceTypes, nullptr, {}, ctx.init).ok());
  RouteCluster input;
  input.Instances.resize(3);
  // With no rules configured, each router returns its input cluster of three instances unchanged.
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
