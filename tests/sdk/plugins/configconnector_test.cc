// The "corvane" configuration connector against a real gRPC server: the fake
// configuration centre on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "corvane/config/configuration_impl.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/registry.h"
#include "sdk/plugins/common/channel_pool.h"
#include "sdk/plugins/configconnector/corvane/corvane_connector.h"
#include "sdk/plugins/configconnector/corvane/message_mapping.h"
#include "support/capturing_logger.h"
#include "support/fake_config_centre.h"
#include "support/freezing_proxy.h"
#include "support/test_support.h"

namespace corvane::configconnector {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeConfigCentre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// True only for a non-empty string made entirely of decimal digits; used to check request ids.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

class ConfigConnectorTest : public ::testing::Test {
 protected:
  // Registers the connector plugin and points the connector's address list at the fake centre,
  // with each dial bounded to one second.
  void SetUp() override {
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    network_log_ = testing::InstallCapturingLogger(&log::ConfigNetworkLogger);
    RegisterCorvaneConfigConnector();
    config_.Init();
    ConnectorConfig().SetAddresses({centre_.Address()});
    ConnectorConfig().SetConnectTimeout(std::chrono::seconds(1));
  }

  ConfigConnectorConfigImpl& ConnectorConfig() { return config_.GetConfigFile().GetConfigConnectorConfig(); }

  // Defaults are filled in on each call, so settings a test changed beforehand apply to the new
  // connector. The context id ctx-1 reappears in the readiness log line checked later.
  std::unique_ptr<CorvaneConnector> NewConnector(const ClientTimings& timings = {}) {
    config_.SetDefault();
    auto connector = std::make_unique<CorvaneConnector>();
    InitContext ctx;
    ctx.Timings = timings;
    ctx.Config = &config_;
    ctx.ValueCtx = &values_;
    ctx.PluginIndex = 1;
    ctx.SDKContextID = "ctx-1";
    EXPECT_TRUE(connector->Init(ctx).ok());
    return connector;
  }

  // The default request for ns/g; only the file name varies between cases.
  static ConfigFileRecord Request(std::string name = "app.yaml") {
    ConfigFileRecord request;
    request.Namespace = "ns";
    request.FileGroup = "g";
    request.FileName = std::move(name);
    return request;
  }

  // Answers every GetConfigFile with "not found" and remembers each client
  // connection (peer) the centre saw.
  void AnswerNotFoundRecordingPeers() {
    // The peer string differs for each transport connection, so the size of the set counts the
    // connections the centre saw.
    centre_.OnGetConfigFile([this](grpc::ServerContext& context, const auto&, auto& answer) {
      std::lock_guard lock(peers_mu_);
      peers_.insert(context.peer());
      answer = FakeConfigCentre::Answer(kNotFoundResource, "none");
      return grpc::Status::OK;
    });
  }

  std::size_t PeersSeen() {
    std::lock_guard lock(peers_mu_);
    return peers_.size();
  }

  // Declared first, so it is built before and destroyed after every other member.
  ScopedEmptyPluginRegistry registry_;
  std::mutex peers_mu_;
  // Written from the centre's handler threads, hence the mutex.
  std::set<std::string> peers_;
  FakeConfigCentre centre_;
  std::shared_ptr<testing::CapturingLogger> base_log_;
  std::shared_ptr<testing::CapturingLogger> network_log_;
  ConfigurationImpl config_;
  ValueContext values_;
};

TEST_F(ConfigConnectorTest, ResponseCodesDecideBetweenAnswerAndServerError) {
  auto connector = NewConnector();
  const struct {
    std::uint32_t code;  // 0: the answer carries no code at all
    bool ok;
  } cases[] = {{200000, true}, {200001, true}, {400202, true}, {500000, false}, {0, false}};
  for (const auto& c : cases) {
    // The handler captures the case by reference and is replaced on every iteration.
    centre_.OnGetConfigFile([&](auto&, const auto&, v1::ConfigClientResponse& answer) {
      const auto file = FakeConfigCentre::File("ns", "g", "app.yaml", "k: v", 7);
      // Only the 200000 answer carries a file; the others carry none.
      answer = FakeConfigCentre::Answer(c.code, "boom", c.code == 200000 ? &file : nullptr);
      if (c.code == 0) answer.clear_code();
      return grpc::Status::OK;
    });
    ConfigFileRecord request = Request();
    auto response = connector->GetConfigFile(request);
    ASSERT_EQ(response.ok(), c.ok) << c.code;
    if (c.ok) {
      EXPECT_EQ(response->Code, c.code);
      EXPECT_EQ(response->Message, "boom");
      ASSERT_NE(response->File, nullptr);
      // Even without a file in the answer, the response holds a record, just with an empty name.
      EXPECT_EQ(response->File->FileName, c.code == 200000 ? "app.yaml" : "") << c.code;
      continue;
    }
    const SDKErrorPtr& error = response.error();
    EXPECT_EQ(error->ErrorCode(), ErrCodeServerException) << c.code;
    // A server error carries no cause; the code and reason appear only in the detail text.
    EXPECT_FALSE(error->Cause().present());
    EXPECT_THAT(error->Detail(), StartsWith("fail to GetConfigFile, request namespace {"));
    EXPECT_THAT(error->Detail(), HasSubstr(fmt::format(", server code {}, reason boom, server {{ID: ", c.code)));
    EXPECT_THAT(error->Detail(), EndsWith(", Address: " + centre_.Address() + "}"));
  }
  // Every call is reported against the connection: the three answers count as success, and the
  // 500000 and code-less calls count as fail.
  EXPECT_EQ(network_log_->Count(": reported success"), 3u);
  EXPECT_EQ(network_log_->Count(": reported fail"), 2u);
}

TEST_F(ConfigConnectorTest, MapsTheReleaseIntoTheRecord) {
  v1::ClientConfigFileInfo file = FakeConfigCentre::File("ns", "g", "app.yaml", "cipher", 7);
  // The encrypted flag, the tags and the persistence settings must all carry over into the record.
  file.mutable_encrypted()->set_value(true);
  for (const auto& [key, value] : {std::pair{"internal-datakey", "a2V5"}, std::pair{"env", "prod"}}) {
    v1::ConfigFileTag* tag = file.add_tags();
    tag->mutable_key()->set_value(key);
    tag->mutable_value()->set_value(value);
  }
  file.mutable_persistent()->set_encoding("GBK");
  file.mutable_persistent()->set_path("/etc/app");
  file.mutable_persistent()->set_post_cmd("reload");
  centre_.Release(file);

  auto connector = NewConnector();
  ConfigFileRecord request = Request();
  auto response = connector->GetConfigFile(request);
  ASSERT_TRUE(response.ok()) << response.error()->Error();
  const ConfigFileRecord& got = *response->File;
  EXPECT_EQ(got.SourceContent, "cipher");
  EXPECT_EQ(got.Version, 7u);
  EXPECT_EQ(got.VersionName, "release-7");
  EXPECT_EQ(got.Md5, file.md5().value());
  EXPECT_TRUE(got.Encrypted);
  // Tags keep the order in which the centre sent them.
  EXPECT_THAT(got.Tags, ElementsAre(ConfigFileTag{"internal-datakey", "a2V5"}, ConfigFileTag{"env", "prod"}));
  EXPECT_EQ(got.Persistent, (Persistent{"GBK", "/etc/app", "reload"}));
  // The connector fills only SourceContent, so GetContent stays empty, and the returned record has
  // no public key.
  EXPECT_EQ(got.GetContent(), "");
  EXPECT_EQ(got.PublicKey, "");
}

TEST_F(ConfigConnectorTest, SendsTheRecordWithTokenAndRequestId) {
  auto connector = NewConnector();
  ConfigFileRecord request = Request();
  request.Version = 5;
  request.PublicKey = "cHVi";
  request.Mode = AgentMode;
  // Two tags share the key env. The map below joins values with +=, so two sent values would
  // concatenate; expecting only "prod" shows the later value replaced the earlier one.
  request.Tags = {{"env", "test"}, {"zone", "a"}, {"env", "prod"}};
  // Content is set here to show that the fetch request never carries it.
  request.SetContent("never sent");
  ASSERT_TRUE(connector->GetConfigFile(request).ok());

  const auto calls = centre_.Calls("GetConfigFile");
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].RequestAs<v1::ClientConfigFileInfo>();
  EXPECT_EQ(sent.namespace_().value(), "ns");
  EXPECT_EQ(sent.group().value(), "g");
  EXPECT_EQ(sent.file_name().value(), "app.yaml");
  EXPECT_EQ(sent.version().value(), 5u);
  EXPECT_EQ(sent.public_key().value(), "cHVi");
  // AgentMode is sent as the Agent client type.
  EXPECT_EQ(sent.client_type(), v1::Agent);
  EXPECT_FALSE(sent.has_content());
  std::map<std::string, std::string> tags;
  for (const auto& tag : sent.tags()) tags[tag.key().value()] += tag.value().value();
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{"env", "prod"}, {"zone", "a"}}));

  // The token header is sent even when it is empty.
  ASSERT_EQ(calls[0].Metadata.count("x-corvane-token"), 1u);  // present although no token is configured
  EXPECT_EQ(calls[0].Metadata.at("x-corvane-token"), "");

  // A changed token applies to connectors created afterwards.
  ConnectorConfig().SetToken("s3cret");
  ASSERT_TRUE(NewConnector()->GetConfigFile(request).ok());
  EXPECT_EQ(centre_.Calls("GetConfigFile").back().Metadata.at("x-corvane-token"), "s3cret");
}

TEST_F(ConfigConnectorTest, EveryOperationSendsItsMessageAndRequestIdPrefix) {
  auto connector = NewConnector();
  ConfigFileRecord edited = Request("new.yaml");
  edited.SetContent("k: 1");
  const std::vector<std::shared_ptr<ConfigFileRecord>> watched = {std::make_shared<ConfigFileRecord>(Request("a")),
                                                                  std::make_shared<ConfigFileRecord>(Request("b"))};
  const ConfigGroup group{"ns", "g", "", AgentMode, {}};
  // A zero hold makes the centre answer watches at once instead of holding them open.
  centre_.SetWatchHold(std::chrono::milliseconds(0));

  const struct {
    std::string method;
    std::string prefix;
    std::function<bool()> call;
  } cases[] = {
      {"GetConfigFile", "1", [&] { return connector->GetConfigFile(edited).ok(); }},
      {"WatchConfigFiles", "9", [&] { return connector->WatchConfigFiles(watched).ok(); }},
      {"CreateConfigFile", "10", [&] { return connector->CreateConfigFile(edited).ok(); }},
      {"UpdateConfigFile", "11", [&] { return connector->UpdateConfigFile(edited).ok(); }},
      {"PublishConfigFile", "12", [&] { return connector->PublishConfigFile(edited).ok(); }},
      {"GetConfigFileMetadataList", "12", [&] { return connector->GetConfigGroup(group).ok(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call()) << c.method;
    const auto calls = centre_.Calls(c.method);
    ASSERT_EQ(calls.size(), 1u) << c.method;
    // Each method has its own request-id prefix, and the publish call and the group listing share
    // the prefix 12.
    const std::string id = calls[0].Metadata.at("request-id");
    EXPECT_THAT(id, StartsWith(c.prefix)) << c.method;
    EXPECT_TRUE(AllDigits(id)) << id;
    // Once the prefix is stripped, what remains is a counter that must fit in 32 unsigned bits.
    EXPECT_LE(std::stoull(id.substr(c.prefix.size())), 0xffffffffULL) << id;
  }

  const auto watch = centre_.Calls("WatchConfigFiles")[0].RequestAs<v1::ClientWatchConfigFileRequest>();
  ASSERT_EQ(watch.watch_files_size(), 2);
  EXPECT_EQ(watch.watch_files(0).file_name().value(), "a");
  EXPECT_EQ(watch.watch_files(1).file_name().value(), "b");
  // The watch request leaves the client IP unset.
  EXPECT_FALSE(watch.has_client_ip());
  const auto created = centre_.Calls("UpdateConfigFile")[0].RequestAs<v1::ConfigFile>();
  EXPECT_EQ(created.name().value(), "new.yaml");
  EXPECT_EQ(created.content().value(), "k: 1");
  const auto published = centre_.Calls("PublishConfigFile")[0].RequestAs<v1::ConfigFileRelease>();
  EXPECT_EQ(published.file_name().value(), "new.yaml");
  // Publishing sends the file's names but no content.
  EXPECT_FALSE(published.has_content());
  const auto listed = centre_.Calls("GetConfigFileMetadataList")[0].RequestAs<v1::ConfigFileGroupRequest>();
  EXPECT_EQ(listed.config_file_group().name().value(), "g");
  EXPECT_EQ(listed.config_file_group().namespace_().value(), "ns");
  // The group listing sends the group's mode as its client type, just as the file fetch does.
  EXPECT_EQ(listed.client_type(), v1::Agent);

  // Debug lines carry the messages as JSON; the group listing logs no request.
  EXPECT_TRUE(base_log_->Contains("DEBUG request to send is {\"namespace\":\"ns\""));
  EXPECT_TRUE(base_log_->Contains(", opKey PublishConfigFile, connID {ID: "));
  EXPECT_TRUE(base_log_->Contains("DEBUG response recv is {\"code\":200000"));
  EXPECT_FALSE(base_log_->Contains("request to send is {\"revision\""));
  // File content never reaches a log.
  EXPECT_TRUE(base_log_->Contains("\"content\":\"******\""));
  EXPECT_FALSE(base_log_->Contains("k: 1"));
}

TEST_F(ConfigConnectorTest, TransportFailuresAndAnUnreachableCentreAreNetworkErrors) {
  ConnectorConfig().SetConnectTimeout(std::chrono::milliseconds(500));  // the dial to a stopped centre waits it out
  auto connector = NewConnector();
  // The failure is a transport status rather than an answer code, so the result is a network error
  // with the gRPC status as its cause.
  centre_.OnGetConfigFile(
      [](auto&, const auto&, auto&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"); });
  ConfigFileRecord request = Request();
  auto broken = connector->GetConfigFile(request);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error()->ErrorCode(), ErrCodeNetworkError);
  EXPECT_THAT(broken.error()->Detail(), StartsWith("fail to GetConfigFile, request namespace {"));
  EXPECT_THAT(broken.error()->Detail(), HasSubstr(", reason is fail to send request, reqID 1"));
  EXPECT_THAT(broken.error()->Detail(), HasSubstr(", server {ID: "));
  // The cause follows the "rpc error: code = ... desc = ..." form.
  EXPECT_EQ(broken.error()->Cause().Message(), "rpc error: code = Unavailable desc = gone");
  EXPECT_TRUE(network_log_->Contains(": reported fail"));
  // The transport failure also tells the connection manager that the connection is down, naming
  // the config cluster.
  EXPECT_TRUE(
      network_log_->Contains("down received from service {ServiceKey: {namespace: \"Corvane\", "
                             "service: \"corvane-default\"}, ClusterType: config}"));
  // An empty handler restores the centre's normal behaviour.
  centre_.OnGetConfigFile({});

  centre_.Stop();
  // With the centre stopped, the dial fails inside the manager: the detail names the attempt to
  // get a connection, and the cause names the dial.
  auto down = connector->GetConfigFile(request);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error()->ErrorCode(), ErrCodeNetworkError);
  EXPECT_EQ(down.error()->Detail(), "fail to get connection, opKey GetConfigFile");
  EXPECT_THAT(down.error()->Cause().Message(), StartsWith("fail to connect to " + centre_.Address()));
  auto create = connector->CreateConfigFile(request);
  ASSERT_FALSE(create.ok());
  // Create words the same failure differently, with a colon after opKey.
  EXPECT_EQ(create.error()->Detail(), "failed to get connection, opKey: CreateConfigFile");

  // After the restart the connector dials again without help. The fresh centre holds no release,
  // so the answer is not-found.
  ASSERT_TRUE(centre_.Restart());
  auto again = connector->GetConfigFile(request);
  ASSERT_TRUE(again.ok()) << again.error()->Error();
  EXPECT_EQ(again->Code, kNotFoundResource);
}

// Every call takes and releases a short connection of the manager, but all of
// them travel over one shared channel: the centre sees one client connection
// (one peer) until the channel has been idle for connectionIdleTimeout.
TEST_F(ConfigConnectorTest, CallsShareOneTransportConnectionUntilItIdlesOut) {
  // A short idle time-out lets the channel pool close the channel within the test.
  ConnectorConfig().SetConnectionIdleTimeout(std::chrono::milliseconds(200));
  AnswerNotFoundRecordingPeers();
  auto connector = NewConnector();
  auto second = NewConnector();  // another client context: the channel is shared process-wide
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ConfigFileRecord request = Request();
        // Even and odd threads use different connectors, so the channel must be shared across
        // client contexts.
        EXPECT_TRUE((t % 2 == 0 ? connector : second)->GetConfigFile(request).ok());
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(PeersSeen(), 1U) << "calls opened connections of their own";
  EXPECT_EQ(centre_.Calls("GetConfigFile").size(), 40U);
  EXPECT_TRUE(network_log_->Contains(": close, curRef is 0")) << "the manager's own bookkeeping is unchanged";

  // The pool is process-wide, so its count reaching zero shows the channel has idled out.
  ASSERT_TRUE(testing::WaitFor([] { return plugincommon::ChannelPool::Process().OpenChannels() == 0; }));
  ConfigFileRecord request = Request();
  ASSERT_TRUE(connector->GetConfigFile(request).ok());
  EXPECT_EQ(PeersSeen(), 2U) << "a call after the idle time-out dials anew";
}

// The idle time-out counts from the last release: a channel released and
// taken again over and over, for several time-outs in a row, stays the one
// connection, and closes once a whole time-out passes without use.
TEST_F(ConfigConnectorTest, ChannelReleasedAndTakenAgainStaysUntilAWholeIdleTimeOut) {
  // Channels left open by earlier tests would be reused here, so the test first waits for the
  // process-wide pool to be empty.
  ASSERT_TRUE(testing::WaitFor([] { return plugincommon::ChannelPool::Process().OpenChannels() == 0; }));
  constexpr auto kIdle = std::chrono::milliseconds(500);
  ConnectorConfig().SetConnectionIdleTimeout(kIdle);
  AnswerNotFoundRecordingPeers();
  auto connector = NewConnector();
  const auto until = std::chrono::steady_clock::now() + 3 * kIdle;
  while (std::chrono::steady_clock::now() < until) {
    ConfigFileRecord request = Request();
    ASSERT_TRUE(connector->GetConfigFile(request).ok());
    // Each pause is a tenth of the time-out, so the channel is never idle for a whole time-out
    // while the loop runs.
    std::this_thread::sleep_for(kIdle / 10);
  }
  EXPECT_EQ(PeersSeen(), 1U) << "the channel closed while it was still in use";
  // Once the calls stop, the channel closes within the wait.
  EXPECT_TRUE(testing::WaitFor([] { return plugincommon::ChannelPool::Process().OpenChannels() == 0; }));
}

TEST_F(ConfigConnectorTest, AnswersAboveTheReceiveLimitFail) {
  auto settings = std::make_unique<CorvaneConnectorConfig>();
  // A receive limit of 1024 bytes for this connector's channel.
  settings->MaxCallRecvMsgSize = 1024;
  ASSERT_TRUE(ConnectorConfig().SetPluginConfig("corvane", std::move(settings)).ok());
  centre_.Release(FakeConfigCentre::File("ns", "g", "small", "k: v", 1));
  // The 4096-byte content exceeds the limit; the small file does not.
  centre_.Release(FakeConfigCentre::File("ns", "g", "big", std::string(4096, 'x'), 1));
  auto connector = NewConnector();

  ConfigFileRecord small = Request("small");
  EXPECT_TRUE(connector->GetConfigFile(small).ok());
  ConfigFileRecord big = Request("big");
  auto response = connector->GetConfigFile(big);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error()->ErrorCode(), ErrCodeNetworkError);
  // gRPC refuses the oversized answer as ResourceExhausted, and it surfaces as a network error.
  EXPECT_THAT(response.error()->Cause().Message(), StartsWith("rpc error: code = ResourceExhausted"));
  EXPECT_TRUE(network_log_->Contains("DEBUG create connection with maxCallRecvSize 1024"));
}

// The asynchronous listing, waited for: its answer must be the blocking one's,
// delivered once, on a thread other than the caller's when the call went out.
SDKResult<ConfigGroupResponse> ListAsync(ConfigConnector& connector, const ConfigGroup& group) {
  // The callback may run on another thread, and the promise hands its result back to this one.
  std::promise<SDKResult<ConfigGroupResponse>> answered;
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  // answered_on is written before set_value, so the thread id is visible once get returns.
  EXPECT_TRUE(connector.GetConfigGroupAsync(group, [&](SDKResult<ConfigGroupResponse> answer) {
    answered_on = std::this_thread::get_id();
    answered.set_value(std::move(answer));
  }));
  auto answer = answered.get_future().get();
  if (answer.ok()) {
    // Only successful answers are required to arrive on a thread other than the caller's.
    EXPECT_NE(answered_on, caller);
  }
  return answer;
}

TEST_F(ConfigConnectorTest, GroupListingMapsFilesAndRejectsAMissingReleaseTime) {
  auto first = FakeConfigCentre::File("ns", "g", "a.yaml", "", 3);
  first.mutable_release_time()->set_value("2024-03-05 06:07:08");
  centre_.Release(first);
  centre_.Release(FakeConfigCentre::File("ns", "g", "b.yaml", "", 4));
  // A file released in another group must not appear in the listing.
  centre_.Release(FakeConfigCentre::File("ns", "other", "c.yaml", "", 1));
  auto connector = NewConnector();
  const ConfigGroup group{"ns", "g", "", SDKMode, {}};

  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
    // Both paths run against the same centre and must give the same results.
    auto listed = blocking ? connector->GetConfigGroup(group) : ListAsync(*connector, group);
    ASSERT_TRUE(listed.ok()) << listed.error()->Error();
    EXPECT_EQ(listed->Code, kExecuteSuccess);
    EXPECT_EQ(listed->Namespace, "ns");
    EXPECT_EQ(listed->Group, "g");
    EXPECT_FALSE(listed->Revision.empty());
    ASSERT_EQ(listed->ReleaseFiles.size(), 2u);
    const SimpleConfigFile& a = *listed->ReleaseFiles[0];
    EXPECT_EQ(a.FileName, "a.yaml");
    EXPECT_EQ(a.Version, 3u);
    EXPECT_EQ(a.Md5, first.md5().value());
    using namespace std::chrono;
    // The release time string is read as UTC into a system_clock time point.
    EXPECT_EQ(a.ReleaseTime, sys_days{year{2024} / 3 / 5} + hours{6} + minutes{7} + seconds{8});
    EXPECT_EQ(listed->ReleaseFiles[1]->FileName, "b.yaml");
  }

  // A hand-built listing: the first entry has a release time, the second has none.
  centre_.OnGetConfigFileMetadataList([](auto&, const auto&, v1::ConfigClientListResponse& answer) {
    answer.mutable_code()->set_value(kExecuteSuccess);
    auto* fine = answer.add_config_file_infos();
    fine->mutable_release_time()->set_value("2024-01-01 00:00:00");
    answer.add_config_file_infos()->mutable_file_name()->set_value("no-time.yaml");
    return grpc::Status::OK;
  });
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
    auto broken = blocking ? connector->GetConfigGroup(group) : ListAsync(*connector, group);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error()->ErrorCode(), ErrCodeServerException);
    // One entry without a release time fails the whole listing as a server exception, and the
    // detail quotes the empty value.
    EXPECT_THAT(broken.error()->Detail(), HasSubstr("release time \"\""));
  }

  centre_.Stop();
  // With the centre stopped, the asynchronous call still calls back, with a network error.
  auto down = ListAsync(*connector, group);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error()->ErrorCode(), ErrCodeNetworkError);
}

TEST(ReleaseTimeTest, ReadsOnlyValidUtcTimes) {
  using namespace std::chrono;
  // 2024 is a leap year, so February 29 is accepted.
  auto parsed = ParseReleaseTime("2024-02-29 23:59:59");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59});
  // Refused in turn: February 29 of a non-leap year, a T separator, an unpadded month, hour 24, a
  // zone suffix, and the years 1012 and 9999.
  for (const char* bad : {"", "2023-02-29 00:00:00", "2024-01-01T00:00:00", "2024-1-01 00:00:00", "2024-01-01 24:00:00",
                          "2024-01-01 00:00:00Z", "1012-02-29 23:59:59", "9999-12-31 23:59:59"}) {
    EXPECT_FALSE(ParseReleaseTime(bad).ok()) << bad;
  }
}

TEST_F(ConfigConnectorTest, LogsReadinessOnceAndLearnsTheClientAddressOnce) {
  auto connector = NewConnector();
  // Init registers the connector as the connection creator.
  EXPECT_TRUE(base_log_->Contains("INFO set corvane plugin as connectionCreator"));
  ConfigFileRecord request = Request();
  ASSERT_TRUE(connector->GetConfigFile(request).ok());
  ASSERT_TRUE(connector->GetConfigFile(request).ok());
  // Both calls wait for the config service, but readiness is logged only once.
  EXPECT_EQ(base_log_->Count("INFO ctx-1, waitDiscover: config service is ready"), 1u);
  // The local address is learned once, on the first call.
  EXPECT_EQ(network_log_->Count("INFO localAddress from connection is 127.0.0.1:"), 1u);
  // 3795755001941345048 is the 64-bit FNV-1 hash of "127.0.0.1".
  EXPECT_TRUE(network_log_->Contains(", IP is 127.0.0.1, hashValue is 3795755001941345048"));
}

TEST_F(ConfigConnectorTest, CallsAfterDestroyFailAsDestroyed) {
  auto connector = NewConnector();
  ASSERT_TRUE(connector->Destroy().ok());
  ConfigFileRecord request = Request();
  // After Destroy the connector refuses calls on its own, so nothing reaches the centre.
  auto response = connector->GetConfigFile(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error()->ErrorCode(), ErrCodeInvalidStateError);
  EXPECT_EQ(response.error()->Detail(), "SDK context has destroyed");
  EXPECT_TRUE(centre_.Calls().empty());
}

TEST(CorvaneConnectorConfigTest, DefaultsAndBounds) {
  const struct {
    std::int64_t given;
    std::int64_t after_default;
  } cases[] = {{0, 52428800}, {-5, 52428800}, {1, 1}, {524288000, 524288000}, {524288001, 524288001}};
  for (const auto& c : cases) {
    CorvaneConnectorConfig settings;
    settings.MaxCallRecvMsgSize = c.given;
    settings.SetDefault();
    EXPECT_EQ(settings.MaxCallRecvMsgSize, c.after_default);
    const Status st = settings.Verify();
    // Verify accepts sizes up to 524288000 inclusive and rejects 524288001 with the message below.
    if (c.after_default <= 524288000) {
      EXPECT_TRUE(st.ok()) << c.given;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "grpc.maxCallRecvMsgSize must be int (0, 524288000]");
    }
  }
}

TEST_F(ConfigConnectorTest, ServesTheFlowsFromInsideAPluginManager) {
  auto settings = std::make_unique<CorvaneConnectorConfig>();
  settings->MaxCallRecvMsgSize = 4096;
  ASSERT_TRUE(ConnectorConfig().SetPluginConfig("corvane", std::move(settings)).ok());
  ConnectorConfig().SetToken("t0ken");
  config_.GetGlobal().GetServerConnector().SetAddresses({"127.0.0.1:1"});
  config_.SetDefault();
  const Status verified = config_.Verify();
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  centre_.Release(FakeConfigCentre::File("ns", "g", "app.yaml", "k: v", 3));

  PluginManager plugins;
  // Here the connector is created by the plugin manager from the registry, not constructed
  // directly.
  InitContext ctx;
  ctx.Config = &config_;
  ctx.Plugins = &plugins;
  ctx.ValueCtx = &values_;
  ctx.SDKContextID = "ctx-pm";
  const std::array types{TypeConfigConnector};
  // Only the config-connector type is initialised, using config_ through ctx.
  ASSERT_TRUE(plugins.InitPlugins(types, nullptr, {}, ctx).ok());
  auto connector = plugins.GetPluginAs<ConfigConnector>(TypeConfigConnector, "corvane");
  ASSERT_TRUE(connector.ok());

  ConfigFileRecord request = Request();
  auto fetched = (*connector)->GetConfigFile(request);
  ASSERT_TRUE(fetched.ok()) << fetched.error()->Error();
  EXPECT_EQ(fetched->File->SourceContent, "k: v");

  auto known = std::make_shared<ConfigFileRecord>(Request());
  known->Version = 1;
  // The watch holds version 1 and the centre has released 3, so the watch answers with version 3.
  auto watched = (*connector)->WatchConfigFiles({known});
  ASSERT_TRUE(watched.ok());
  EXPECT_EQ(watched->Code, kExecuteSuccess);
  EXPECT_EQ(watched->File->Version, 3u);

  auto listed = (*connector)->GetConfigGroup(ConfigGroup{"ns", "g", "", SDKMode, {}});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->ReleaseFiles.size(), 1u);
  EXPECT_EQ(listed->ReleaseFiles[0]->FileName, "app.yaml");

  // Every call the centre saw carried the configured token.
  for (const auto& call : centre_.Calls()) EXPECT_EQ(call.Metadata.at("x-corvane-token"), "t0ken");
  EXPECT_TRUE(network_log_->Contains("create connection with maxCallRecvSize 4096"));
  EXPECT_TRUE(plugins.DestroyPlugins().ok());
  // After the plugins are destroyed, the connector refuses calls with an invalid-state error.
  EXPECT_EQ((*connector)->GetConfigFile(request).error()->ErrorCode(), ErrCodeInvalidStateError);

  // Beside a local agent the connector stands aside.
  config_.GetGlobal().GetSystem().SetMode(ModeWithAgent);
  PluginManager agent_plugins;
  ctx.Plugins = &agent_plugins;
  ASSERT_TRUE(agent_plugins.InitPlugins(types, nullptr, {}, ctx).ok());
  // In agent mode the plugin manager holds no corvane connector at all.
  EXPECT_FALSE(agent_plugins.GetPlugin(TypeConfigConnector, "corvane").ok());
}

// An answer that cannot be the release asked for is a failed call: written
// under the requested name it would put another file's bytes in its place.
TEST_F(ConfigConnectorTest, AnswersAboutAnotherFileOrWithAWrongMd5AreRefused) {
  auto connector = NewConnector();
  const struct {
    const char* what;
    std::function<void(v1::ClientConfigFileInfo&)> spoil;
  } cases[] = {
      {"another name", [](auto& file) { file.mutable_file_name()->set_value("other.yaml"); }},
      {"another group", [](auto& file) { file.mutable_group()->set_value("g2"); }},
      {"another namespace", [](auto& file) { file.mutable_namespace_()->set_value("ns2"); }},
      {"a wrong MD5", [](auto& file) { file.mutable_md5()->set_value(Md5Hex("k: 2")); }},
      {"a truncated content", [](auto& file) { file.mutable_content()->set_value("k:"); }},
  };
  // Each spoil changes one field. A name, group or namespace that differs from the request, or an
  // MD5 that does not match the content, makes the answer an invalid response.
  for (const auto& c : cases) {
    centre_.OnGetConfigFile([&](auto&, const auto&, v1::ConfigClientResponse& answer) {
      auto file = FakeConfigCentre::File("ns", "g", "app.yaml", "k: 1", 7);
      c.spoil(file);
      answer = FakeConfigCentre::Answer(200000, "", &file);
      return grpc::Status::OK;
    });
    ConfigFileRecord request = Request();
    auto response = connector->GetConfigFile(request);
    ASSERT_FALSE(response.ok()) << c.what;
    EXPECT_EQ(response.error()->ErrorCode(), ErrCodeInvalidResponse) << c.what;
  }

  // The MD5 in upper case, or none at all, still passes.
  centre_.OnGetConfigFile([&](auto&, const auto&, v1::ConfigClientResponse& answer) {
    auto file = FakeConfigCentre::File("ns", "g", "app.yaml", "k: 1", 7);
    std::string md5 = file.md5().value();
    for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    file.mutable_md5()->set_value(md5);
    answer = FakeConfigCentre::Answer(200000, "", &file);
    return grpc::Status::OK;
  });
  ConfigFileRecord request = Request();
  ASSERT_TRUE(connector->GetConfigFile(request).ok());
}

// A watch answer must name a watched file; a release older than the one held
// is passed on (the flows ignore it) with a warning that the centre went back.
TEST_F(ConfigConnectorTest, WatchAnswersNameAWatchedFileAndLowerVersionsAreWarnedAbout) {
  auto connector = NewConnector();
  auto watched = std::make_shared<ConfigFileRecord>(Request());
  watched->Version = 9;
  centre_.OnWatchConfigFiles([](auto&, const auto&, v1::ConfigClientResponse& answer) {
    // The answer names a file that was never watched.
    const auto file = FakeConfigCentre::File("ns", "g", "stranger.yaml", "", 10);
    answer = FakeConfigCentre::Answer(200000, "", &file);
    return grpc::Status::OK;
  });
  auto stranger = connector->WatchConfigFiles({watched});
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error()->ErrorCode(), ErrCodeInvalidResponse);

  // Back to the default handler, which serves the released file.
  centre_.OnWatchConfigFiles({});
  centre_.Release(FakeConfigCentre::File("ns", "g", "app.yaml", "k: 1", 2));
  // The held version 9 is newer than the centre's 2; the answer is still returned, and a warning
  // is logged.
  auto lower = connector->WatchConfigFiles({watched});
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->File->Version, 2u);
  EXPECT_TRUE(base_log_->Contains("the centre reports version 2 of ns/g/app.yaml, lower than the version 9 held here"));

  ConfigFileRecord request = Request();
  request.Version = 9;
  // A fetch that holds a newer version is not refused either.
  ASSERT_TRUE(connector->GetConfigFile(request).ok());
}

// A watch built from entries that share the files' names puts the same bytes
// on the wire as one built from records, and vets its answer the same way.
TEST_F(ConfigConnectorTest, WatchFromSharedNamesSendsWhatRecordsSend) {
  auto connector = NewConnector();
  centre_.SetWatchHold(std::chrono::milliseconds(0));
  centre_.Release(FakeConfigCentre::File("ns", "g", "b.yaml", "k: 1", 4));
  // The entries share metadata objects, and versions 2 and 7 act as the held versions.
  auto a = std::make_shared<const DefaultConfigFileMetadata>("ns", "g", "a.yaml", AgentMode);
  auto b = std::make_shared<const DefaultConfigFileMetadata>("ns", "g", "b.yaml", AgentMode);
  auto entries = std::make_shared<const WatchedFiles>(WatchedFiles{{a, 2}, {b, 7}});
  std::vector<std::shared_ptr<ConfigFileRecord>> records;
  for (const auto& entry : *entries) {
    auto record = std::make_shared<ConfigFileRecord>(Request(entry.File->FileName));
    record->Version = entry.Version;
    records.push_back(record);
  }
  // Starts an asynchronous watch through the given start function and blocks until its callback
  // fills the promise.
  auto watch = [](auto start) {
    std::promise<SDKResult<ConfigFileResponse>> answered;
    auto answer = answered.get_future();
    EXPECT_TRUE(start([&answered](SDKResult<ConfigFileResponse> got) { answered.set_value(std::move(got)); }));
    return answer.get();
  };
  auto from_entries = watch([&](auto done) { return connector->WatchFilesAsync(entries, done); });
  auto from_records = watch([&](auto done) { return connector->WatchConfigFilesAsync(records, done); });
  for (const auto* answer : {&from_entries, &from_records}) {
    ASSERT_TRUE(answer->ok()) << answer->error()->Error();
    EXPECT_EQ((*answer)->File->FileName, "b.yaml");
  }
  const auto calls = centre_.Calls("WatchConfigFiles");
  ASSERT_EQ(calls.size(), 2u);
  // The two forms must produce byte-for-byte identical requests.
  EXPECT_EQ(calls[0].Request->SerializeAsString(), calls[1].Request->SerializeAsString());
  EXPECT_EQ(calls[0].RequestAs<v1::ClientWatchConfigFileRequest>().watch_files_size(), 2);
  // b.yaml is released at version 4 against a held 7, which triggers the lower-version warning.
  EXPECT_TRUE(base_log_->Contains("the centre reports version 4 of ns/g/b.yaml, lower than the version 7 held here"));

  centre_.OnWatchConfigFiles([](auto&, const auto&, v1::ConfigClientResponse& answer) {
    const auto file = FakeConfigCentre::File("ns", "g", "stranger.yaml", "", 10);
    answer = FakeConfigCentre::Answer(200000, "", &file);
    return grpc::Status::OK;
  });
  // The entries path also refuses an answer that names an unwatched file.
  auto stranger = watch([&](auto done) { return connector->WatchFilesAsync(entries, done); });
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error()->ErrorCode(), ErrCodeInvalidResponse);
}

// A centre that stops answering without closing the connection fails the held
// watch and every other call within their deadlines.
TEST_F(ConfigConnectorTest, AFrozenCentreFailsCallsAtTheirDeadlines) {
  // The proxy sits between the connector and the centre, so traffic can be frozen without closing
  // the connection.
  testing::FreezingProxy proxy(centre_.Port());
  ConnectorConfig().SetAddresses({proxy.Address()});
  // A ten-minute hold means only the client's own watch deadline can end the watch.
  centre_.SetWatchHold(std::chrono::minutes(10));
  ClientTimings timings;
  // Deadlines of 600 ms for watches and 300 ms for every other call.
  timings.config_calls = {.watch = std::chrono::milliseconds(600), .call = std::chrono::milliseconds(300)};
  auto connector = NewConnector(timings);
  ConfigFileRecord request = Request();
  // A first fetch before the freeze establishes the connection through the proxy.
  ASSERT_TRUE(connector->GetConfigFile(request).ok());  // the connection is up

  proxy.Freeze();
  std::atomic<bool> watch_done{false};
  // Preset to a failure so that the check below still has a value if the watch never returns.
  SDKResult<ConfigFileResponse> watch = Fail(NewSDKError(ErrCodeInternalError, nullptr, "not answered"));
  std::thread watcher([&] {
    watch = connector->WatchConfigFiles({std::make_shared<ConfigFileRecord>(Request())});
    watch_done = true;
  });
  // Allows twenty seconds, far beyond the 600 ms watch deadline.
  const bool ended = testing::WaitFor([&] { return watch_done.load(); }, std::chrono::seconds(20));
  if (!ended) connector->CancelWatches();  // lets the thread be joined
  watcher.join();
  EXPECT_TRUE(ended) << "the held watch outlived its deadline";
  EXPECT_FALSE(watch.ok());

  const auto start = std::chrono::steady_clock::now();
  auto fetch = connector->GetConfigFile(request);
  EXPECT_FALSE(fetch.ok());
  // The fetch must also fail well within the same twenty-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the fetch outlived its deadline";
}

}  // namespace
}  // namespace corvane::configconnector
