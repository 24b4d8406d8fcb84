/*
 * Tests the per-type plugin configuration holder and plugin type naming. A PluginConfigs is bound
 * to one plugin type. Init creates an empty record for each name registered for that type.
 * SetPluginConfigMap stores raw YAML maps that SetDefault parses into registered records, dropping
 * unknown names. SetPluginConfig accepts a typed record only if its name is registered, its class
 * matches and it passes its check, and it defaults the record before storing it.
 */
#include "corvane/config/plugin_configs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>

#include "corvane/plugin_type.h"
#include "sdk/config/sample_settings.h"

namespace corvane::config_test {
namespace {

using std::chrono::seconds;

class PluginConfigsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterSampleKinds(); }
};

// Plain TEST, since naming needs no registered samples. fmt formatting must give the same text as
// PluginTypeName, and an unassigned id gives empty text.
TEST(PluginTypeTest, TextNamesComeFromTheTableAndUnassignedIdsAreEmpty) {
  const struct {
    PluginType type;
    const char* name;
  } cases[] = {
      {TypeServerConnector, "serverConnector"}, {TypeHealthCheck, "healthChecker"}, {TypeRateLimiter, "rateLimiter"},
      {TypeEventReporter, "eventReporter"},     {TypePluginBase, "TypePluginBase"}, {PluginType{4105}, ""},
  };
  for (const auto& c : cases) {
    // The numeric id is printed on failure, because an empty name alone would not identify the
    // case.
    EXPECT_EQ(PluginTypeName(c.type), c.name) << PluginTypeId(c.type);
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
  }
}

TEST_F(PluginConfigsTest, InitHoldsAnEmptyRecordPerRegisteredPluginOnly) {
  // A registration with a null sample yields no record, so the load-balancer holder below stays
  // empty after Init.
  RegisterPluginConfigType(TypeLoadBalancer, "ghost", nullptr);

  PluginConfigs reporters(TypeEventReporter);
  reporters.Init();
  const auto* gateway = reporters.GetPluginConfigAs<SampleSettings>("pushgateway");
  ASSERT_NE(gateway, nullptr);
  // Init records are not defaulted: queue_size is 0 rather than 512.
  EXPECT_EQ(gateway->queue_size, 0);  // empty, not defaulted

  PluginConfigs balancers(TypeLoadBalancer);
  balancers.Init();
  EXPECT_TRUE(balancers.Empty()) << "an absent sample registers nothing";
}

// A map that parses keeps its values, and only missing fields are defaulted. If any value fails to
// parse ("many"), the whole map is discarded: even the valid address is lost and a fully defaulted
// empty record is stored.
TEST_F(PluginConfigsTest, SetDefaultReadsMapsIntoRecordsAndDropsUnregisteredNames) {
  const struct {
    const char* name;
    const char* map;
    SampleSettings expected;
  } cases[] = {
      {"map fits the record", "{address: 'gw:8080', queueSize: 7, interval: 2s}",
       [] {
         SampleSettings s;
         s.address = "gw:8080";
         s.namespace_name = "Corvane";
         s.queue_size = 7;
         s.interval.Set(seconds(2));
         return s;
       }()},
      {"map does not fit: an empty record is defaulted", "{address: 'gw:8080', queueSize: many}",
       [] {
         SampleSettings s;
         s.namespace_name = "Corvane";
         s.queue_size = 512;
         s.interval.Set(seconds(1));
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginConfigs holder(TypeEventReporter);
    holder.SetPluginConfigMap("pushgateway", YAML::Load(c.map));
    // "nobody" is not registered, so SetDefault drops its map.
    holder.SetPluginConfigMap("nobody", YAML::Load("{address: 'x:1'}"));
    holder.SetDefault();

    EXPECT_FALSE(holder.Contains("nobody"));
    const auto* gateway = holder.GetPluginConfigAs<SampleSettings>("pushgateway");
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->address, c.expected.address);
    EXPECT_EQ(gateway->namespace_name, c.expected.namespace_name);
    EXPECT_EQ(gateway->queue_size, c.expected.queue_size);
    EXPECT_EQ(gateway->interval, c.expected.interval);
  }
}

// Each rejected SetPluginConfig must leave the stored record (queue_size 7) in place and add no
// entry. The messages are compared verbatim, including the class names.
TEST_F(PluginConfigsTest, SetPluginConfigFailuresLeaveThePreviousEntry) {
  PluginConfigs holder(TypeEventReporter);
  holder.Init();
  auto previous = std::make_unique<SampleSettings>();
  previous->queue_size = 7;
  ASSERT_TRUE(holder.SetPluginConfig("pushgateway", std::move(previous)).ok());

  const struct {
    const char* name;
    const char* plugin;
    std::function<std::unique_ptr<BaseConfig>()> value;
    const char* message;
  } cases[] = {
      {"not registered", "nobody", [] { return std::make_unique<SampleSettings>(); },
       "config not registered for plugin(type eventReporter, name nobody)"},
      {"other kind", "pushgateway", [] { return std::make_unique<OtherSettings>(); },
       "type corvane::config_test::OtherSettings not match config type corvane::config_test::SampleSettings for "
       "plugin(type eventReporter, name pushgateway)"},
      {"fails its check", "pushgateway",
       [] {
         auto bad = std::make_unique<SampleSettings>();
         bad->queue_size = -1;
         return bad;
       },
       "Fail to verify config value of eventReporter:pushgateway:  queueSize -1 is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value() builds a new record per iteration, since each unique_ptr is moved into the call.
    auto st = holder.SetPluginConfig(c.plugin, c.value());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(holder.Contains("nobody"));
    ASSERT_NE(holder.GetPluginConfigAs<SampleSettings>("pushgateway"), nullptr);
    EXPECT_EQ(holder.GetPluginConfigAs<SampleSettings>("pushgateway")->queue_size, 7);
  }
}

// No Init is needed. An accepted empty record is defaulted on storing, giving queue size 512.
TEST_F(PluginConfigsTest, AcceptedValueIsDefaultedBeforeItIsStored) {
  PluginConfigs holder(TypeEventReporter);
  ASSERT_TRUE(holder.SetPluginConfig("pushgateway", std::make_unique<SampleSettings>()).ok());
  const auto* gateway = holder.GetPluginConfigAs<SampleSettings>("pushgateway");
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(gateway->queue_size, 512);
  EXPECT_EQ(gateway->namespace_name, "Corvane");
}

}  // namespace
}  // namespace corvane::config_test
