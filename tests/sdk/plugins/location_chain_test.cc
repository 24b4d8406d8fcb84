// The "chain" location provider with "local" options and a real HTTP server
// for "remoteHttp".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>
#include <thread>

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/location/chain/chain_provider.h"
#include "support/capturing_logger.h"

namespace corvane::location {
namespace {

// Serves "/region", "/zone" and "/campus" with fixed texts.
class LocationServer {
 public:
  LocationServer() {
    for (const char* part : {"region", "zone", "campus"}) {
      server_.Get(std::string("/") + part, [part](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string("remote-") + part, "text/plain");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocationServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

LocationProviderConfigImpl Provider(const std::string& type, const std::string& options_yaml) {
  LocationProviderConfigImpl provider;
  provider.SetType(type);
  ProviderOptions options;
  for (const auto& entry : YAML::Load(options_yaml)) options[entry.first.as<std::string>()] = entry.second;
  provider.SetOptions(std::move(options));
  return provider;
}

class ChainProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    config_.Init();
  }

  SDKResult<Location> LocationOf(std::vector<LocationProviderConfigImpl> providers) {
    config_.GetGlobal().GetLocation().SetProviders(std::move(providers));
    ChainProvider chain;
    InitContext ctx;
    ctx.Config = &config_;
    if (auto st = chain.Init(ctx); !st.ok()) return Fail(st.error());
    return chain.GetLocation();
  }

  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
};

TEST_F(ChainProviderTest, LocalOptionsAreTheLocationAndOnlyTextCounts) {
  auto location = LocationOf({Provider("local", "{region: south, zone: 3, campus: '7'}")});
  ASSERT_TRUE(location.ok());
  EXPECT_EQ(*location, (Location{"south", "", "7"}));
  EXPECT_TRUE(base_log_->Contains("INFO start use env location provider"));
  EXPECT_TRUE(base_log_->Contains("INFO active location provider: [local]"));
}

TEST_F(ChainProviderTest, TheHigherPriorityProviderWinsEvenWithAnEmptyAnswer) {
  LocationServer server;
  const std::string remote_yaml = "{region: '" + server.Url("/region") + "', zone: '" + server.Url("/zone") +
                                  "', campus: '" + server.Url("/campus") + "'}";
  auto remote = LocationOf({Provider("remoteHttp", remote_yaml), Provider("local", "{region: south}")});
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(*remote, (Location{"remote-region", "remote-zone", "remote-campus"}));
  EXPECT_TRUE(base_log_->Contains("INFO active location provider: [local remoteHttp]"));
  EXPECT_TRUE(base_log_->Contains(
      "INFO get location from remote http: region=remote-region, campus=remote-campus, zone=remote-zone"));

  const std::string failing = "http://127.0.0.1:1/region";
  auto emptied =
      LocationOf({Provider("local", "{region: south}"), Provider("remoteHttp", "{region: '" + failing + "'}")});
  ASSERT_TRUE(emptied.ok());
  EXPECT_TRUE(emptied->IsEmpty());
  EXPECT_TRUE(base_log_->Contains("ERROR get region from remote http error: Get \"" + failing + "\": "));
  EXPECT_TRUE(base_log_->Contains("ERROR get location from remote http error: all location is empty"));
}

TEST_F(ChainProviderTest, AnUnknownProviderTypeFailsInit) {
  auto location = LocationOf({Provider("local", "{region: south}"), Provider("remoteService", "{target: x}")});
  ASSERT_FALSE(location.ok());
  EXPECT_EQ(location.error()->Detail(), "unknown location provider type");
  EXPECT_TRUE(base_log_->Contains("ERROR unknown location provider type: remoteService"));
}

TEST_F(ChainProviderTest, NoProvidersGiveAnEmptyLocation) {
  auto location = LocationOf({});
  ASSERT_TRUE(location.ok());
  EXPECT_TRUE(location->IsEmpty());
}

}  // namespace
}  // namespace corvane::location
