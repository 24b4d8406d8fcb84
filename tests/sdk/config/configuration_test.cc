/*
 * Exercises the configuration tree through its lifecycle: Init builds empty sections, setters
 * record explicit values, SetDefault fills in only what is still absent, Verify gathers every
 * failed check into one aggregated message, and RenderConfigurationYaml dumps the tree as YAML
 * with tokens masked. The helpers build an agent-style tree (AgentTree), render and parse it
 * (Rendered), and read one dotted path as text (At), so each expectation is a plain string
 * comparison. Sample plugin kinds are registered once per suite, because plugin holders keep
 * records only for registered names. Further tests cover repeated defaulting, bind-IP resolution
 * with a warning hook, and which server cluster services get listed.
 */
#include "corvane/config/configuration_impl.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/server_services.h"
#include "sdk/config/config_warnings.h"
#include "sdk/config/sample_settings.h"

namespace corvane::config_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The value is distinctive so that tests can search the whole rendered text for it and prove it
// never appears there.
constexpr const char* kConfigToken = "cfg-token-4711";

// The tree as each subscription mode of the agent builds it, before defaulting.
ConfigurationImpl AgentTree() {
  // SetDefault is left to the caller, so cases can change fields either before or after
  // defaulting.
  ConfigurationImpl cfg;
  cfg.Init();
  auto& connector = cfg.GetConfigFile().GetConfigConnectorConfig();
  connector.SetAddresses({"10.0.0.1:8093", "10.0.0.2:8093"});
  connector.SetToken(kConfigToken);
  cfg.GetGlobal().GetServerConnector().SetAddresses({"10.0.0.1:8091", "10.0.0.2:8091"});
  // The explicit false lets later tests check that defaulting keeps an explicit value instead of
  // overwriting it with the default true.
  cfg.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
  auto& events = cfg.GetGlobal().GetEventReporter();
  // Enabling the reporter matters: the event reporter's plugin records are defaulted and verified
  // only while the reporter is on.
  events.SetEnable(true);
  events.SetChain({"pushgateway"});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void. The empty record is accepted and defaulted on the way in, which is why
  // queueSize later renders as 512.
  EXPECT_TRUE(events.SetPluginConfig("pushgateway", std::make_unique<SampleSettings>()).ok());
  return cfg;
}

// On a render failure the EXPECT records it and an empty node comes back, so the test keeps
// running and each path lookup shows up as a mismatch instead of crashing the test.
YAML::Node Rendered(const Configuration& cfg) {
  auto text = RenderConfigurationYaml(cfg);
  EXPECT_TRUE(text.ok());
  return text.ok() ? YAML::Load(*text) : YAML::Node();
}

// The value under a dotted key path as text: scalars as they are, lists as "[a, b]".
std::string At(const YAML::Node& root, std::string_view path) {
  // The walk runs on a private deep copy. reset rebinds the handle to the child, whereas
  // yaml-cpp's assignment would overwrite the contents of the node it refers to and so change the
  // tree.
  YAML::Node node = YAML::Clone(root);
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string key(path.substr(0, dot));
    // On the last segment find returns npos, so substr(0, npos) takes the rest of the path and the
    // path becomes empty, ending the loop. Example: "global.api.timeout" is walked as global, then
    // api, then timeout.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    // The const cast selects yaml-cpp's const operator[], which only looks the key up. The
    // non-const operator would insert a missing key, and the IsDefined check below would then
    // never see it as absent.
    const YAML::Node child = static_cast<const YAML::Node&>(node)[key];
    if (!child.IsDefined()) return "<absent>";
    node.reset(child);
  }
  // Maps and null nodes are not values; only scalars and sequences produce comparable text.
  if (node.IsScalar()) return node.Scalar();
  if (!node.IsSequence()) return "<not a value>";
  std::string list = "[";
  // The separator is added only once the string holds more than the opening "[", so a sequence of
  // one item gives "[prometheus]" and an empty sequence gives "[]".
  for (const auto& item : node) list += (list.size() > 1 ? ", " : "") + item.Scalar();
  return list + "]";
}

// Builds the expected message with the same formatter Verify uses. For two failures, for example,
// it gives "2 errors occurred:\n\t* a\n\t* b\n\n".
std::string Aggregate(const std::vector<std::string>& failures) { return FormatAggregatedError(failures); }

class ConfigurationTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. Without the registration, no records named "pushgateway"
  // or "prometheus" would exist for the cases to reach.
  static void SetUpTestSuite() { RegisterSampleKinds(); }
};

// Pins every value that Init followed by SetDefault alone produces. Durations render in the
// compact form shown ("1m0s", "1.5s", "24h0m0s"). A field that defaulting leaves unset, such as
// propertiesValueExpireTime, is missing from the output altogether and reads as "<absent>".
TEST_F(ConfigurationTest, FreshTreeDefaults) {
  ConfigurationImpl cfg;
  cfg.Init();
  cfg.SetDefault();
  const YAML::Node yaml = Rendered(cfg);

  const struct {
    const char* path;
    const char* value;
  } cases[] = {
      {"global.system.mode", "0"},
      {"global.system.discoverCluster.namespace", ""},
      {"global.system.discoverCluster.refreshInterval", "1m0s"},
      {"global.system.monitorCluster.namespace", "Corvane"},
      {"global.system.monitorCluster.service", "corvane.monitor"},
      {"global.system.monitorCluster.refreshInterval", "1m0s"},
      {"global.api.timeout", "1s"},
      {"global.api.reportInterval", "2m0s"},
      {"global.api.maxRetryTimes", "1"},
      {"global.api.retryInterval", "1s"},
      {"global.serverConnector.addresses", "[]"},
      {"global.serverConnector.protocol", "grpc"},
      {"global.serverConnector.connectTimeout", "500ms"},
      {"global.serverConnector.messageTimeout", "1.5s"},
      {"global.serverConnector.connectionIdleTimeout", "3s"},
      {"global.serverConnector.requestQueueSize", "1000"},
      {"global.serverConnector.serverSwitchInterval", "10m0s"},
      {"global.serverConnector.reconnectInterval", "500ms"},
      {"global.statReporter.enable", "true"},
      {"global.statReporter.chain", "[prometheus]"},
      {"global.eventReporter.enable", "false"},
      {"global.eventReporter.chain", "[]"},
      {"consumer.localCache.serviceExpireTime", "24h0m0s"},
      {"consumer.localCache.serviceRefreshInterval", "2s"},
      {"consumer.localCache.persistDir", "./corvane/backup"},
      {"consumer.localCache.type", "inmemory"},
      {"consumer.localCache.persistEnable", "true"},
      {"consumer.localCache.persistMaxWriteRetry", "5"},
      {"consumer.localCache.persistMaxReadRetry", "1"},
      {"consumer.localCache.persistRetryInterval", "1s"},
      {"consumer.localCache.persistAvailableInterval", "1m0s"},
      {"consumer.localCache.startUseFileCache", "true"},
      {"consumer.localCache.pushEmptyProtection", "false"},
      {"consumer.serviceRouter.chain", "[ruleBasedRouter, nearbyBasedRouter]"},
      {"consumer.serviceRouter.afterChain", "[filterOnlyRouter]"},
      {"consumer.serviceRouter.percentOfMinInstances", "0"},
      {"consumer.serviceRouter.enableRecoverAll", "true"},
      {"consumer.loadbalancer.type", "weightedRandom"},
      {"consumer.circuitBreaker.enable", "true"},
      {"consumer.circuitBreaker.checkPeriod", "10s"},
      {"consumer.circuitBreaker.chain", "[composite]"},
      {"consumer.circuitBreaker.sleepWindow", "30s"},
      {"consumer.circuitBreaker.requestCountAfterHalfOpen", "10"},
      {"consumer.circuitBreaker.successCountAfterHalfOpen", "8"},
      {"consumer.circuitBreaker.recoverWindow", "1m0s"},
      {"consumer.circuitBreaker.recoverNumBuckets", "10"},
      {"consumer.healthCheck.when", "never"},
      {"consumer.healthCheck.interval", "10s"},
      {"consumer.healthCheck.timeout", "100ms"},
      {"consumer.healthCheck.concurrency", "1"},
      {"provider.rateLimit.enable", "true"},
      {"provider.rateLimit.maxWindowSize", "20000"},
      {"provider.rateLimit.purgeInterval", "1m0s"},
      {"provider.rateLimit.limiterNamespace", "Corvane"},
      {"provider.rateLimit.limiterService", "corvane.limiter"},
      {"provider.minRegisterInterval", "30s"},
      {"config.localCache.persistDir", "corvane/backup/config"},
      {"config.localCache.persistEnable", "true"},
      {"config.localCache.persistMaxWriteRetry", "5"},
      {"config.localCache.persistMaxReadRetry", "1"},
      {"config.localCache.persistRetryInterval", "1s"},
      {"config.localCache.fallbackToLocalCache", "true"},
      {"config.configConnector.addresses", "[127.0.0.1:8093]"},
      {"config.configConnector.protocol", "corvane"},
      {"config.configConnector.connectTimeout", "500ms"},
      {"config.configConnector.messageTimeout", "1.5s"},
      {"config.configConnector.connectionIdleTimeout", "3s"},
      {"config.configConnector.requestQueueSize", "1000"},
      {"config.configConnector.serverSwitchInterval", "10m0s"},
      {"config.configConnector.reconnectInterval", "500ms"},
      {"config.configConnector.token", ""},
      {"config.configConnector.connectorType", "corvane"},
      {"config.configFilter.enable", "true"},
      {"config.enable", "true"},
      {"config.propertiesValueCacheSize", "100"},
      {"config.propertiesValueExpireTime", "<absent>"},
  };
  // Streaming the path into the failure message names the failing key, since all the cases share
  // one loop.
  for (const auto& c : cases) EXPECT_EQ(At(yaml, c.path), c.value) << c.path;
}

// Each case sets one field before SetDefault and reads back a single path. Explicit values
// survive, and some defaults depend on other fields. With when set to "always", concurrency
// becomes 10 instead of 1. With request count 5, the success count stays 0 instead of 8. Event
// reporter plugins are defaulted only when the reporter is switched on, while stat reporter
// plugins are always defaulted.
TEST_F(ConfigurationTest, DefaultingFillsOnlyWhatIsAbsent) {
  const struct {
    const char* name;
    std::function<void(ConfigurationImpl&)> set_before_defaults;
    const char* path;
    const char* value;
  } cases[] = {
      {"explicit false fall-back survives",
       [](ConfigurationImpl& c) { c.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false); },
       "config.localCache.fallbackToLocalCache", "false"},
      {"absent fall-back becomes true", [](ConfigurationImpl&) {}, "config.localCache.fallbackToLocalCache", "true"},
      {"explicit false recover-all survives",
       [](ConfigurationImpl& c) { c.GetConsumer().GetServiceRouter().SetEnableRecoverAll(false); },
       "consumer.serviceRouter.enableRecoverAll", "false"},
      {"health checks always: concurrency 10",
       [](ConfigurationImpl& c) { c.GetConsumer().GetHealthCheck().SetWhen("always"); },
       "consumer.healthCheck.concurrency", "10"},
      {"small request window gets no success count",
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetRequestCountAfterHalfOpen(5); },
       "consumer.circuitBreaker.successCountAfterHalfOpen", "0"},
      {"reporter left absent: off, its plugins untouched", [](ConfigurationImpl&) {},
       "global.eventReporter.plugin.pushgateway.namespaceName", ""},
      {"reporter switched on: its plugins defaulted",
       [](ConfigurationImpl& c) { c.GetGlobal().GetEventReporter().SetEnable(true); },
       "global.eventReporter.plugin.pushgateway.namespaceName", "Corvane"},
      {"plugins of other holders are defaulted", [](ConfigurationImpl&) {},
       "global.statReporter.plugin.prometheus.queueSize", "512"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    // A fresh tree per case keeps one case's setter from leaking into the next.
    ConfigurationImpl cfg;
    cfg.Init();
    c.set_before_defaults(cfg);
    cfg.SetDefault();
    EXPECT_EQ(At(Rendered(cfg), c.path), c.value);
  }
}

// Both a bare tree and the agent tree must render identically after a second SetDefault, so
// defaulting must not rewrite values it set itself.
TEST_F(ConfigurationTest, SetDefaultTwiceEqualsOnce) {
  ConfigurationImpl fresh;
  fresh.Init();
  ConfigurationImpl agent = AgentTree();
  for (ConfigurationImpl* cfg : {&fresh, &agent}) {
    cfg->SetDefault();
    const auto once = RenderConfigurationYaml(*cfg);
    cfg->SetDefault();
    const auto twice = RenderConfigurationYaml(*cfg);
    // ASSERT stops the test here, because dereferencing a failed render result would not be
    // meaningful.
    ASSERT_TRUE(once.ok() && twice.ok());
    EXPECT_EQ(*once, *twice);
  }
}

// Chooses when a case mutates the tree. After defaulting, the bad value reaches Verify unchanged.
// Before defaulting, SetDefault can react to the value first.
enum class Stage { kAfterDefaults, kBeforeDefaults };

// One case per validation rule: start from the agent tree (which verifies cleanly), break one
// field, and compare the whole aggregated message verbatim. An empty failure list means Verify
// must succeed.
TEST_F(ConfigurationTest, EveryCheckReportsItsMessage) {
  // The typed accessors let cases corrupt a plugin record's queue_size directly, bypassing
  // SetPluginConfig's own check.
  const auto gateway = [](ConfigurationImpl& c) {
    return c.GetGlobal().GetEventReporter().GetPlugin().GetPluginConfigAs<SampleSettings>("pushgateway");
  };
  const auto prometheus = [](ConfigurationImpl& c) {
    return c.GetGlobal().GetStatReporter().GetPlugin().GetPluginConfigAs<SampleSettings>("prometheus");
  };
  const struct {
    const char* name;
    Stage stage;
    std::function<void(ConfigurationImpl&)> mutate;
    std::vector<std::string> failures;
  } cases[] = {
      {"discover addresses",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetServerConnector().SetAddresses({}); },
       {"global.serverConnector.addresses is empty"}},
      {"discover queue size",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetServerConnector().SetRequestQueueSize(-1); },
       {"global.serverConnector.requestQueueSize -1 is invalid"}},
      {"discover idle time-out too short",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetServerConnector().SetConnectionIdleTimeout(milliseconds(50)); },
       {"global.serverConnector.connectionIdleTimeout 50ms is less than  minimal timing interval 100ms"}},
      {"discover idle time-out reaches switch interval",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetServerConnector().SetConnectionIdleTimeout(minutes(10)); },
       {"global.serverConnector.serverSwitchInterval 10m0s is less than or equal to "
        "global.serverConnector.connectionIdleTimeout 10m0s"}},
      {"negative retries",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetAPI().SetMaxRetryTimes(-1); },
       {"global.api.maxRetryTimes must be greater than 0"}},
      {"missing bind interface",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetAPI().SetBindIntf("nosuchif0"); },
       {"can not get ip from provided bind interface nosuchif0, err is net interfaces is empty"}},
      {"retry interval",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetAPI().SetRetryInterval(milliseconds(500)); },
       {"global.api.retryInterval must be greater than 1s"}},
      {"run mode",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetSystem().SetMode(2); },
       {"global.api.mode=2 is invalid, you can use no-agent(0) or with-agent(1)"}},
      {"monitor refresh interval",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetSystem().GetMonitorCluster().SetRefreshInterval(milliseconds(50)); },
       {"fail to verify serverClusters.monitorCluster, error is 1 error occurred:\n\t* refreshInterval can not be "
        "empty and must greater than 100ms\n\n"}},
      {"stat reporter plugin",
       Stage::kAfterDefaults,
       [&](ConfigurationImpl& c) { prometheus(c)->queue_size = -1; },
       {"fail to verify plugin prometheus config, err is queueSize -1 is invalid"}},
      {"location provider without type",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetGlobal().GetLocation().SetProviders({LocationProviderConfigImpl()}); },
       {"type is empty"}},
      {"enabled event reporter plugin",
       Stage::kAfterDefaults,
       [&](ConfigurationImpl& c) { gateway(c)->queue_size = -1; },
       {"fail to verify plugin pushgateway config, err is queueSize -1 is invalid"}},
      {"disabled event reporter plugin is not checked",
       Stage::kAfterDefaults,
       [&](ConfigurationImpl& c) {
         // With the reporter off, its plugin records are not verified, so the invalid queue size
         // below passes.
         c.GetGlobal().GetEventReporter().SetEnable(false);
         gateway(c)->queue_size = -1;
       },
       {}},
      {"service expire time",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetLocalCache().SetServiceExpireTime(seconds(3)); },
       {"consumer.localCache.serviceExpireTime 3s is less than the minimal allowed duration 5s"}},
      {"router percentage",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetServiceRouter().SetPercentOfMinInstances(1.0); },
       {"consumer.servicerouter.percentOfMinInstances must be in range [0.0, 1.0)"}},
      {"breaker check period",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetCheckPeriod(milliseconds(500)); },
       {"consumer.circuitbreaker.checkPeriod should greater than 1s"}},
      {"breaker sleep window",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetSleepWindow(milliseconds(500)); },
       {"consumer.circuitbreaker.sleepWindow must be greater than 1s"}},
      {"breaker request count (no success count fits then)",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetRequestCountAfterHalfOpen(-1); },
       {"consumer.circuitbreaker.requestCountAfterHalfOpen must be greater than 0",
        "consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: "
        "consumer.circuitbreaker.requestCountAfterHalfOpen]"}},
      {"breaker success count above request count",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetSuccessCountAfterHalfOpen(11); },
       {"consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: "
        "consumer.circuitbreaker.requestCountAfterHalfOpen]"}},
      {"breaker small request window leaves success count 0",
       Stage::kBeforeDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetRequestCountAfterHalfOpen(5); },
       {"consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: "
        "consumer.circuitbreaker.requestCountAfterHalfOpen]"}},
      {"breaker recover window",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetRecoverWindow(seconds(5)); },
       {"consumer.circuitbreaker.recoverWindow must be greater than 10s"}},
      {"breaker recover buckets",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetCircuitBreaker().SetRecoverNumBuckets(0); },
       {"consumer.circuitbreaker.recoverNumBuckets must be greater than 1"}},
      {"health check when",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetHealthCheck().SetWhen("sometimes"); },
       {"healthcheck.when sometimes is invalid"}},
      {"health check without chain",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConsumer().GetHealthCheck().SetWhen("always"); },
       {"at least one health check chain must config"}},
      {"health check interval",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) {
         // "on_recover" with a chain is valid, so only the 100ms interval (below the 500ms
         // minimum) fails.
         auto& health = c.GetConsumer().GetHealthCheck();
         health.SetWhen("on_recover");
         health.SetChain({"tcp"});
         health.SetInterval(milliseconds(100));
       },
       {"consumer.healthCheck.checkPeriod should greater than 500ms"}},
      {"health check without plugin",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) {
         // A chain names "tcp", but no plugin record is configured for it, so the plugin check
         // fails rather than the chain check.
         auto& health = c.GetConsumer().GetHealthCheck();
         health.SetWhen("always");
         health.SetChain({"tcp"});
       },
       {"at least one health check plugin must config"}},
      {"register interval",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetProvider().SetMinRegisterInterval(-seconds(1)); },
       {"minRegisterInterval should be greater than zero"}},
      {"config addresses",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConfigFile().GetConfigConnectorConfig().SetAddresses({}); },
       {"config.configConnector.addresses is empty"}},
      {"config queue size",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConfigFile().GetConfigConnectorConfig().SetRequestQueueSize(-5); },
       {"config.configConnector.requestQueueSize -5 is invalid"}},
      {"config idle time-out too short",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) {
         // 50ms is under the 100ms minimum, while the 10m switch interval still exceeds it, so
         // only one message results.
         c.GetConfigFile().GetConfigConnectorConfig().SetConnectionIdleTimeout(milliseconds(50));
       },
       {"config.configConnector.connectionIdleTimeout 50ms is less than  minimal timing interval 100ms"}},
      {"config idle time-out reaches switch interval",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConfigFile().GetConfigConnectorConfig().SetServerSwitchInterval(seconds(3)); },
       {"config.configConnector.serverSwitchInterval 3s is less than or equal to "
        "config.configConnector.connectionIdleTimeout 3s"}},
      {"config connector type",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConfigFile().GetConfigConnectorConfig().SetConnectorType(""); },
       {"config.configConnector.connectorType is empty"}},
      {"properties cache size",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConfigFile().SetPropertiesValueCacheSize(-1); },
       {"config.propertiesValueCacheSize -1 is invalid"}},
      {"properties expire time",
       Stage::kAfterDefaults,
       [](ConfigurationImpl& c) { c.GetConfigFile().SetPropertiesValueExpireTime(-1); },
       {"config.propertiesValueExpireTime -1 is invalid"}},
  };
  // The mutate-then-verify loop. Breaking the request count to -1 also yields a second failure,
  // because the defaulted success count 8 no longer lies in (0, -1]. The kBeforeDefaults case
  // shows a request count of 5 leaving the success count at 0, which Verify then rejects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent tree per case, so earlier mutations cannot carry over.
    ConfigurationImpl cfg = AgentTree();
    if (c.stage == Stage::kBeforeDefaults) c.mutate(cfg);
    cfg.SetDefault();
    if (c.stage == Stage::kAfterDefaults) c.mutate(cfg);
    const Status st = cfg.Verify();
    if (c.failures.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      // The message is compared whole, so its wording, spacing and count header must all match.
      EXPECT_EQ(st.error().message(), Aggregate(c.failures));
    }
  }
}

// Values that only an unset record can lack: a record that stops at such a gap reports it plainly.
TEST_F(ConfigurationTest, AbsentRequiredSwitchesStopTheirCheck) {
  // Only Init and no SetDefault, so config.enable stays absent. Verify stops at that first gap and
  // reports only it, not the empty address list.
  ConfigFileConfigImpl config_section;
  config_section.Init();  // no addresses either, but the missing switch ends the check
  ASSERT_FALSE(config_section.Verify().ok());
  EXPECT_EQ(config_section.Verify().error().message(), "config.enable must not be nil");

  // Even without Init, the rate-limit record's absent switch is what Verify reports.
  RateLimitConfigImpl rate_limit;
  ASSERT_FALSE(rate_limit.Verify().ok());
  EXPECT_EQ(rate_limit.Verify().error().message(), "provider.rateLimit.enable must not be nil");
}

// Failures from two sections appear as one list in a single count header, in the order the
// sections are checked (global, then config), not as nested aggregates.
TEST_F(ConfigurationTest, FailuresOfDifferentSectionsFormOneFlatAggregate) {
  ConfigurationImpl cfg = AgentTree();
  cfg.SetDefault();
  cfg.GetGlobal().GetServerConnector().SetAddresses({});
  cfg.GetConfigFile().SetPropertiesValueCacheSize(-1);
  const Status st = cfg.Verify();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "2 errors occurred:\n\t* global.serverConnector.addresses is empty\n\t* config.propertiesValueCacheSize -1 "
            "is invalid\n\n");
}

// Masking applies only to the rendered text. The live tree still holds the real token and the
// explicit false fall-back, as the last two expectations check.
TEST_F(ConfigurationTest, AgentTreeDefaultsAndVerifiesWithoutShowingItsToken) {
  ConfigurationImpl cfg = AgentTree();
  cfg.SetDefault();
  const Status st = cfg.Verify();
  EXPECT_TRUE(st.ok()) << st.error().message();

  const auto text = RenderConfigurationYaml(cfg);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(kConfigToken), std::string::npos);
  const YAML::Node yaml = YAML::Load(*text);
  EXPECT_EQ(At(yaml, "config.configConnector.token"), "******");
  EXPECT_EQ(At(yaml, "config.configConnector.addresses"), "[10.0.0.1:8093, 10.0.0.2:8093]");
  EXPECT_EQ(At(yaml, "global.serverConnector.addresses"), "[10.0.0.1:8091, 10.0.0.2:8091]");
  EXPECT_EQ(At(yaml, "config.localCache.fallbackToLocalCache"), "false");
  EXPECT_EQ(At(yaml, "global.eventReporter.enable"), "true");
  EXPECT_EQ(At(yaml, "global.eventReporter.chain"), "[pushgateway]");
  // 512 comes from defaulting the empty record that AgentTree stored.
  EXPECT_EQ(At(yaml, "global.eventReporter.plugin.pushgateway.queueSize"), "512");
  EXPECT_FALSE(cfg.GetConfigFile().GetLocalCache().IsFallbackToLocalCache());
  EXPECT_EQ(cfg.GetConfigFile().GetConfigConnectorConfig().GetToken(), kConfigToken);
}

// Tokens of both connectors, discovery and config, are replaced by the same mask.
TEST_F(ConfigurationTest, RenderingMasksBothTokens) {
  ConfigurationImpl cfg = AgentTree();
  cfg.GetGlobal().GetServerConnector().SetToken("discover-token-0815");
  cfg.SetDefault();
  const auto text = RenderConfigurationYaml(cfg);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("discover-token-0815"), std::string::npos);
  EXPECT_EQ(text->find(kConfigToken), std::string::npos);
  const YAML::Node yaml = YAML::Load(*text);
  EXPECT_EQ(At(yaml, "global.serverConnector.token"), "******");
  EXPECT_EQ(At(yaml, "config.configConnector.token"), "******");
}

TEST_F(ConfigurationTest, BindIPComesFromConfigurationOrInterface) {
  const struct {
    const char* name;
    const char* bind_ip;
    const char* bind_intf;
    const char* effective_ip;
    bool warned;
  } cases[] = {
      {"configured IP wins", "10.1.2.3", "lo", "10.1.2.3", false},
      {"resolved from the interface", "", "lo", "127.0.0.1", false},
      {"neither: a warning, no IP", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    // The handler captures the local vector by reference, so it must be cleared before that vector
    // is destroyed at the end of the iteration.
    SetConfigWarningHandler([&](std::string_view message) { warnings.emplace_back(message); });
    ConfigurationImpl cfg = AgentTree();
    cfg.GetGlobal().GetAPI().SetConfiguredBindIP(c.bind_ip);
    cfg.GetGlobal().GetAPI().SetBindIntf(c.bind_intf);
    cfg.SetDefault();
    const Status st = cfg.Verify();
    // Cleared straight after Verify, so later tests and iterations do not write into a dead
    // vector.
    SetConfigWarningHandler(nullptr);

    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cfg.GetGlobal().GetAPI().GetBindIP(), c.effective_ip);
    EXPECT_EQ(warnings,
              c.warned ? std::vector<std::string>{"no IP or interface name configured"} : std::vector<std::string>{});
  }
}

// A cluster is listed only when both its namespace and service are set. After defaulting, only the
// monitor cluster qualifies, because the discover namespace is empty.
TEST_F(ConfigurationTest, ServerServicesListOnlyFullyNamedClusters) {
  ConfigurationImpl cfg;
  cfg.Init();
  cfg.SetDefault();
  ServerServices services = GetServerServices(cfg);
  ASSERT_EQ(services.All().size(), 1U);
  const ClusterService* monitor = services.GetClusterService(ClusterTypeMonitor);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->String(),
            "{ServiceKey: {namespace: \"Corvane\", service: \"corvane.monitor\"}, ClusterType: monitor}");
  // 60 seconds is the same value that renders as "1m0s" in the defaults test.
  EXPECT_EQ(monitor->ClusterConfig.GetRefreshInterval(), seconds(60));

  // Setting the namespace alone is not enough; the discover cluster appears only once its service
  // is set too.
  cfg.GetGlobal().GetSystem().GetDiscoverCluster().SetNamespace("Corvane");
  EXPECT_EQ(GetServerServices(cfg).GetClusterService(ClusterTypeDiscover), nullptr) << "service still missing";
  cfg.GetGlobal().GetSystem().GetDiscoverCluster().SetService("corvane.discover");
  EXPECT_NE(GetServerServices(cfg).GetClusterService(ClusterTypeDiscover), nullptr);
}

}  // namespace
}  // namespace corvane::config_test
