// The "chain" location provider with "local" options, a real HTTP server for
// "remoteHttp" and a real gRPC location service for "remoteService".
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "location.grpc.pb.h"

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/location/chain/chain_provider.h"
#include "support/capturing_logger.h"

namespace corvane::location {
namespace {

// Serves "/region", "/zone" and "/campus" with fixed texts.
class LocationServer {
 public:
  // Routes are registered before binding; the server binds any free loopback port and listens on
  // its own thread, and the loop waits until it runs, so Url can be fetched as soon as the
  // constructor returns.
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
    // stop makes listen_after_bind return, so the join below completes.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A location service on 127.0.0.1 that answers with fixed values, or holds every call until it goes.
class LocationService final : public ::proto::Location::Service {
 public:
  explicit LocationService(bool answers) : answers_(answers) {
    grpc::ServerBuilder builder;
    // Port 0 lets gRPC choose a free port, and BuildAndStart writes the chosen number into port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~LocationService() override {
    {
      // Held calls are released and woken before Shutdown, so that Shutdown, whose deadline is
      // now, is not left waiting on handlers blocked in cv_.wait.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now());
  }

  grpc::Status GetLocation(grpc::ServerContext*, const ::proto::LocationRequest* request,
                           ::proto::LocationResponse* response) override {
    std::unique_lock lock(mu_);
    // The client IP is stored before any wait, so ClientIP reports it even for a call that is
    // still held.
    client_ip_ = request->client_ip();
    // A service that does not answer keeps each call here until the destructor sets released_.
    if (!answers_) cv_.wait(lock, [this] { return released_; });
    response->set_region("svc-region");
    response->set_zone("svc-zone");
    response->set_campus("svc-campus");
    return grpc::Status::OK;
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ClientIP() {
    std::lock_guard lock(mu_);
    return client_ip_;
  }

 private:
  const bool answers_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string client_ip_;
};

// A TCP port that takes connections into its backlog and never speaks.
class SilentPort {
 public:
  // Binds port 0 on loopback and reads the chosen port back with getsockname; with a backlog of
  // 16, the kernel completes client handshakes, but nothing accepts or writes, so clients connect
  // and then hear nothing.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

LocationProviderConfigImpl Provider(const std::string& type, const std::string& options_yaml) {
  LocationProviderConfigImpl provider;
  provider.SetType(type);
  ProviderOptions options;
  // The option values are kept as YAML nodes, so the providers see whether a value is text or a
  // number.
  for (const auto& entry : YAML::Load(options_yaml)) options[entry.first.as<std::string>()] = entry.second;
  provider.SetOptions(std::move(options));
  return provider;
}

class ChainProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base logger is replaced by one that captures lines; Contains checks them, and lines
    // gathered by earlier calls in the same test stay there.
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    config_.Init();
    // remoteService sends this bind IP as the client IP, and one test below checks it.
    config_.GetGlobal().GetAPI().SetBindIP("10.1.2.3");
  }

  // A new chain is built on each call from the providers just set, so nothing carries over from a
  // previous call except the captured log.
  SDKResult<Location> LocationOf(std::vector<LocationProviderConfigImpl> providers) {
    config_.GetGlobal().GetLocation().SetProviders(std::move(providers));
    // Remote calls get a short limit here; the product's is kLocationCallTimeout.
    ChainProvider chain(ChainOptions{.call_timeout = std::chrono::milliseconds(300)});
    InitContext ctx;
    ctx.Config = &config_;
    if (auto st = chain.Init(ctx); !st.ok()) return Fail(st.error());
    return chain.GetLocation();
  }

  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
};

TEST_F(ChainProviderTest, LocalOptionsAreTheLocationAndOnlyTextCounts) {
  // The zone is a YAML number and becomes empty; the quoted campus '7' is text and is kept.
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
  // Remote values override the local region "south"; the active list is logged with local first,
  // even though remoteHttp is configured first.
  auto remote = LocationOf({Provider("remoteHttp", remote_yaml), Provider("local", "{region: south}")});
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(*remote, (Location{"remote-region", "remote-zone", "remote-campus"}));
  EXPECT_TRUE(base_log_->Contains("INFO active location provider: [local remoteHttp]"));
  EXPECT_TRUE(base_log_->Contains(
      "INFO get location from remote http: region=remote-region, campus=remote-campus, zone=remote-zone"));

  // Nothing listens on loopback port 1, so each fetch fails; the result is empty, not "south",
  // because the failing remoteHttp still wins over local.
  const std::string failing = "http://127.0.0.1:1/region";
  auto emptied =
      LocationOf({Provider("local", "{region: south}"), Provider("remoteHttp", "{region: '" + failing + "'}")});
  ASSERT_TRUE(emptied.ok());
  EXPECT_TRUE(emptied->IsEmpty());
  EXPECT_TRUE(base_log_->Contains("ERROR get region from remote http error: Get \"" + failing + "\": "));
  EXPECT_TRUE(base_log_->Contains("ERROR get location from remote http error: all location is empty"));
}

TEST_F(ChainProviderTest, AnUnknownProviderTypeFailsInit) {
  // One unknown type fails the whole chain's Init, even with a valid local provider present.
  auto location = LocationOf({Provider("local", "{region: south}"), Provider("gps", "{target: x}")});
  ASSERT_FALSE(location.ok());
  EXPECT_EQ(location.error()->Detail(), "unknown location provider type");
  EXPECT_TRUE(base_log_->Contains("ERROR unknown location provider type: gps"));
}

TEST_F(ChainProviderTest, RemoteServiceIsAskedWithTheClientIPAndWinsOverLocal) {
  LocationService service(true);
  auto location = LocationOf(
      {Provider("remoteService", "{target: '" + service.Target() + "'}"), Provider("local", "{region: south}")});
  ASSERT_TRUE(location.ok());
  EXPECT_EQ(*location, (Location{"svc-region", "svc-zone", "svc-campus"}));
  EXPECT_EQ(service.ClientIP(), "10.1.2.3");
  EXPECT_TRUE(base_log_->Contains("INFO start remoteService location provider"));
  EXPECT_TRUE(base_log_->Contains("INFO active location provider: [local remoteService]"));
}

TEST_F(ChainProviderTest, ASilentLocationServiceIsGivenUpWithinTheTimeLimit) {
  // Nothing speaks HTTP/2 on the port: the connection never becomes ready.
  SilentPort silent;
  // A remoteService that cannot connect fails and is skipped, so the local region remains; the
  // remoteHttp case that follows gives an empty location instead.
  auto unconnected = LocationOf(
      {Provider("local", "{region: south}"), Provider("remoteService", "{target: '" + silent.Address() + "'}")});
  ASSERT_TRUE(unconnected.ok());
  EXPECT_EQ(*unconnected, (Location{"south", "", ""})) << "the failing provider is skipped";
  EXPECT_TRUE(base_log_->Contains("ERROR grpc connect error "));
  EXPECT_TRUE(base_log_->Contains("ERROR get location from plugin remoteService error: "));

  // The same silence from an HTTP server ends each fetch at the limit with an empty value.
  auto unread = LocationOf({Provider("local", "{region: south}"),
                            Provider("remoteHttp", "{region: 'http://" + silent.Address() + "/region'}")});
  ASSERT_TRUE(unread.ok());
  EXPECT_TRUE(unread->IsEmpty());
  EXPECT_TRUE(base_log_->Contains("ERROR get region from remote http error: Get \"http://" + silent.Address()));

  // The service takes the call and never answers: the call's deadline ends it.
  LocationService holding(false);
  // The held call ends at the 300 ms limit, and the local region remains; holding is destroyed at
  // the end of the test, which releases the server.
  auto unanswered = LocationOf(
      {Provider("local", "{region: south}"), Provider("remoteService", "{target: '" + holding.Target() + "'}")});
  ASSERT_TRUE(unanswered.ok());
  EXPECT_EQ(*unanswered, (Location{"south", "", ""}));
  EXPECT_TRUE(base_log_->Contains("ERROR Get Location Error "));
  EXPECT_TRUE(base_log_->Contains("DEADLINE_EXCEEDED") || base_log_->Contains("Deadline Exceeded"))
      << "the call ended by its deadline";
}

TEST_F(ChainProviderTest, ARemoteServiceTargetThatIsNoTextCountsAsEmptyAndItsCallsAreSkipped) {
  // A numeric, empty or missing target is treated as an empty target; the plugin is still created,
  // its connection fails, and the local answer is used.
  for (const char* options : {"{target: 12}", "{target: ''}", "{}"}) {
    SCOPED_TRACE(options);
    auto location = LocationOf({Provider("local", "{region: south}"), Provider("remoteService", options)});
    ASSERT_TRUE(location.ok()) << location.error()->Error();
    EXPECT_EQ(*location, (Location{"south", "", ""}));
    EXPECT_TRUE(base_log_->Contains("ERROR grpc connect error "));
    EXPECT_TRUE(base_log_->Contains("ERROR get location from plugin remoteService error: "));
    EXPECT_FALSE(base_log_->Contains("create remoteService location plugin error"));
  }
}

TEST_F(ChainProviderTest, NoProvidersGiveAnEmptyLocation) {
  // With no providers, the result is still a success, and the location is empty.
  auto location = LocationOf({});
  ASSERT_TRUE(location.ok());
  EXPECT_TRUE(location->IsEmpty());
}

}  // namespace
}  // namespace corvane::location
