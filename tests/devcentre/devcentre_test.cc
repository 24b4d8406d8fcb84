// The development centre through its own interfaces: real gRPC and HTTP on
// 127.0.0.1 with ephemeral ports, a real directory, and the binary as a process.
#include "devcentre/devcentre.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/md5.h"
#include "crypto/aes_crypto.h"
#include "crypto/rsa_key.h"
#include "devcentre/names.h"
#include "devcentre/settings.h"
#include "grpc_config_api.grpc.pb.h"
#include "grpcapi.grpc.pb.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace corvane::devcentre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kSuccess = 200000;
constexpr std::uint32_t kNoChange = 200001;
constexpr std::uint32_t kNotFound = 400202;
constexpr std::uint32_t kUnauthorized = 401000;

// Writes through a hidden temporary file and a rename, as editors do, so that
// no scan ever sees a half-written file and versions stay predictable.
void Put(const std::string& path, const std::string& content) {
  const fs::path target(path);
  fs::create_directories(target.parent_path());
  const std::string temp = (target.parent_path() / ".put-tmp").string();
  testing::WriteFile(temp, content);
  fs::rename(temp, target);
}

std::map<std::string, std::string> Tags(const v1::ClientConfigFileInfo& info) {
  std::map<std::string, std::string> tags;
  for (const auto& tag : info.tags()) tags[tag.key().value()] = tag.value().value();
  return tags;
}

// The configuration service as a client sees it. Without a token the header is left out entirely.
class ConfigClient {
 public:
  explicit ConfigClient(const std::string& address, std::optional<std::string> token = std::string())
      : stub_(v1::CorvaneConfigGRPC::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
        token_(std::move(token)) {}

  v1::ConfigClientResponse Get(const FileKey& key, const std::string& public_key = {}) {
    v1::ClientConfigFileInfo request = Info(key);
    if (!public_key.empty()) request.mutable_public_key()->set_value(public_key);
    v1::ConfigClientResponse response;
    grpc::ClientContext context;
    Prepare(context);
    const grpc::Status status = stub_->GetConfigFile(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return response;
  }

  v1::ConfigClientResponse Watch(const std::vector<std::pair<FileKey, std::uint64_t>>& files,
                                 grpc::Status* status = nullptr, std::chrono::milliseconds deadline = {}) {
    v1::ClientWatchConfigFileRequest request;
    for (const auto& [key, version] : files) {
      auto* info = request.add_watch_files();
      *info = Info(key);
      info->mutable_version()->set_value(version);
    }
    v1::ConfigClientResponse response;
    grpc::ClientContext context;
    Prepare(context);
    if (deadline.count() > 0) context.set_deadline(std::chrono::system_clock::now() + deadline);
    const grpc::Status result = stub_->WatchConfigFiles(&context, request, &response);
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_TRUE(result.ok()) << result.error_message();
    }
    return response;
  }

  v1::ConfigClientListResponse List(const std::string& ns, const std::string& group) {
    v1::ConfigFileGroupRequest request;
    request.mutable_revision()->set_value("");
    request.mutable_config_file_group()->mutable_namespace_()->set_value(ns);
    request.mutable_config_file_group()->mutable_name()->set_value(group);
    v1::ConfigClientListResponse response;
    grpc::ClientContext context;
    Prepare(context);
    EXPECT_TRUE(stub_->GetConfigFileMetadataList(&context, request, &response).ok());
    return response;
  }

  v1::ConfigClientResponse Create(const FileKey& key, const std::string& content) { return Write(key, content, true); }
  v1::ConfigClientResponse Update(const FileKey& key, const std::string& content) { return Write(key, content, false); }

  v1::ConfigClientResponse Publish(const FileKey& key) {
    v1::ConfigFileRelease request;
    request.mutable_namespace_()->set_value(key.ns);
    request.mutable_group()->set_value(key.group);
    request.mutable_file_name()->set_value(key.file);
    v1::ConfigClientResponse response;
    grpc::ClientContext context;
    Prepare(context);
    EXPECT_TRUE(stub_->PublishConfigFile(&context, request, &response).ok());
    return response;
  }

  v1::CorvaneConfigGRPC::Stub& stub() { return *stub_; }
  void Prepare(grpc::ClientContext& context) const {
    if (token_) context.AddMetadata("x-corvane-token", *token_);
    context.AddMetadata("request-id", "1");
  }
  static v1::ClientConfigFileInfo Info(const FileKey& key) {
    v1::ClientConfigFileInfo info;
    info.mutable_namespace_()->set_value(key.ns);
    info.mutable_group()->set_value(key.group);
    info.mutable_file_name()->set_value(key.file);
    return info;
  }

 private:
  v1::ConfigClientResponse Write(const FileKey& key, const std::string& content, bool create) {
    v1::ConfigFile request;
    request.mutable_namespace_()->set_value(key.ns);
    request.mutable_group()->set_value(key.group);
    request.mutable_name()->set_value(key.file);
    request.mutable_content()->set_value(content);
    v1::ConfigClientResponse response;
    grpc::ClientContext context;
    Prepare(context);
    const grpc::Status status = create ? stub_->CreateConfigFile(&context, request, &response)
                                       : stub_->UpdateConfigFile(&context, request, &response);
    EXPECT_TRUE(status.ok());
    return response;
  }

  std::unique_ptr<v1::CorvaneConfigGRPC::Stub> stub_;
  std::optional<std::string> token_;
};

class DevCentreTest : public ::testing::Test {
 protected:
  // inotify only (no periodic rescan), so every test also shows that edits are seen without polling.
  void Start(const std::function<void(DevCentreOptions&)>& adjust = {}) {
    DevCentreOptions options;
    options.root = root_.path();
    options.config_port = options.discovery_port = options.event_port = 0;
    options.hold = 10s;
    options.rescan = 0s;
    options.log_sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    };
    if (adjust) adjust(options);
    auto started = DevCentre::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    centre_ = std::move(started).value();
    client_ = std::make_unique<ConfigClient>(centre_->config_address());
  }

  void Restart() {
    centre_.reset();
    Start();
  }

  std::string Path(const std::string& relative) const { return root_ / relative; }

  std::uint64_t VersionOf(const FileKey& key) {
    const auto response = client_->Get(key);
    return response.code().value() == kSuccess ? response.configfile().version().value() : 0;
  }
  bool WaitForVersion(const FileKey& key, std::uint64_t version) {
    return testing::WaitFor([&] { return VersionOf(key) == version; });
  }

  std::string Logs() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testing::TempDir root_;
  std::mutex log_mu_;
  std::string log_;
  std::unique_ptr<DevCentre> centre_;
  std::unique_ptr<ConfigClient> client_;
};

TEST_F(DevCentreTest, WritingFilesPublishesReleasesWithTheirSettings) {
  Put(Path("demo/app/.corvane.yaml"),
      "app.yaml:\n  encoding: GBK\n  path: demo-out/app\n  postCmd: echo done\n  tags:\n    env: dev\n    team: "
      "core\n");
  Put(Path("demo/app/app.yaml"), "port: 80\n");
  Start();
  const FileKey app{"demo", "app", "app.yaml"};

  const auto first = client_->Get(app);
  ASSERT_EQ(first.code().value(), kSuccess) << first.info().value();
  const auto& file = first.configfile();
  EXPECT_EQ(file.namespace_().value(), "demo");
  EXPECT_EQ(file.group().value(), "app");
  EXPECT_EQ(file.file_name().value(), "app.yaml");
  EXPECT_EQ(file.content().value(), "port: 80\n");
  EXPECT_EQ(file.version().value(), 1u);
  EXPECT_EQ(file.md5().value(), Md5Hex("port: 80\n"));
  EXPECT_EQ(file.name().value(), "v1");
  EXPECT_FALSE(file.encrypted().value());
  EXPECT_EQ(file.persistent().encoding(), "GBK");
  EXPECT_EQ(file.persistent().path(), "demo-out/app");
  EXPECT_EQ(file.persistent().post_cmd(), "echo done");
  EXPECT_EQ(Tags(file), (std::map<std::string, std::string>{{"env", "dev"}, {"team", "core"}}));

  // The same content again is no release; a second file shows that the rewrite has been scanned.
  Put(Path("demo/app/app.yaml"), "port: 80\n");
  Put(Path("demo/app/barrier.txt"), "b");
  ASSERT_TRUE(WaitForVersion({"demo", "app", "barrier.txt"}, 1));
  EXPECT_EQ(VersionOf(app), 1u);
  const std::string revision_before = client_->List("demo", "app").revision().value();

  Put(Path("demo/app/app.yaml"), "port: 81\n");
  ASSERT_TRUE(WaitForVersion(app, 2));
  EXPECT_EQ(client_->Get(app).configfile().content().value(), "port: 81\n");
  const std::string revision_after = client_->List("demo", "app").revision().value();
  EXPECT_NE(revision_after, revision_before);

  // A change of settings alone is a release too.
  Put(Path("demo/app/.corvane.yaml"), "app.yaml:\n  encoding: GBK\n  path: demo-out/other\n");
  ASSERT_TRUE(WaitForVersion(app, 3));
  const auto third = client_->Get(app).configfile();
  EXPECT_EQ(third.persistent().path(), "demo-out/other");
  EXPECT_EQ(third.persistent().post_cmd(), "");
  EXPECT_TRUE(Tags(third).empty());
  EXPECT_EQ(third.content().value(), "port: 81\n");
  EXPECT_NE(client_->List("demo", "app").revision().value(), revision_after);

  const std::string logs = Logs();
  EXPECT_NE(logs.find("publish \"demo/app/app.yaml\" version=3"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("port: 8"), std::string::npos) << "file content must never be logged";
}

TEST_F(DevCentreTest, WatchAnswersWithinMillisecondsOfAChange) {
  Put(Path("demo/app/a.txt"), "1");
  Put(Path("demo/app/b.txt"), "1");
  Start();
  const FileKey a{"demo", "app", "a.txt"};
  const FileKey b{"demo", "app", "b.txt"};

  auto pending = std::async(std::launch::async, [&] { return client_->Watch({{a, 1}, {b, 1}}); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "nothing is newer yet: the watch must wait";
  const auto written = std::chrono::steady_clock::now();
  Put(Path("demo/app/b.txt"), "2");
  const auto answer = pending.get();
  const auto latency = std::chrono::steady_clock::now() - written;

  EXPECT_EQ(answer.code().value(), kSuccess);
  EXPECT_EQ(answer.configfile().file_name().value(), "b.txt");
  EXPECT_EQ(answer.configfile().version().value(), 2u);
  EXPECT_EQ(answer.configfile().md5().value(), Md5Hex("2"));
  // The hold time is 10 s: an answer this fast can only come from the change.
  EXPECT_LT(latency, 2s);

  // A client that is behind hears at once, about the first of its files that is newer.
  const auto behind = client_->Watch({{a, 0}, {b, 1}});
  EXPECT_EQ(behind.code().value(), kSuccess);
  EXPECT_EQ(behind.configfile().file_name().value(), "a.txt");
  EXPECT_EQ(behind.configfile().version().value(), 1u);
}

TEST_F(DevCentreTest, WatchWithoutChangeEndsWithDataNoChangeAfterTheHold) {
  Put(Path("demo/app/a.txt"), "1");
  Start([](DevCentreOptions& o) { o.hold = 200ms; });
  const FileKey a{"demo", "app", "a.txt"};

  for (const auto& watched : std::vector<std::pair<FileKey, std::uint64_t>>{
           {a, 1}, {{"demo", "app", "never-existed.txt"}, 0}, {{"nosuch", "grp", "x"}, 3}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client_->Watch({watched});
    const auto held = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.code().value(), kNoChange) << watched.first.Text();
    EXPECT_FALSE(answer.has_configfile());
    EXPECT_GE(held, 150ms);
    EXPECT_LT(held, 5s);
  }

  // A client that gives up is forgotten; the centre goes on answering others.
  grpc::Status status;
  client_->Watch({{a, 1}}, &status, 50ms);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  Put(Path("demo/app/a.txt"), "2");
  EXPECT_EQ(client_->Watch({{a, 1}}).configfile().version().value(), 2u);
}

TEST_F(DevCentreTest, DeletingAFileEndsItsReleaseAndTellsWatchersOnce) {
  Put(Path("demo/app/a.txt"), "1");
  Put(Path("demo/app/b.txt"), "1");
  Start([](DevCentreOptions& o) { o.hold = 1s; });
  const FileKey a{"demo", "app", "a.txt"};

  auto pending = std::async(std::launch::async, [&] { return client_->Watch({{a, 1}}); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  fs::remove(Path("demo/app/a.txt"));
  const auto answer = pending.get();
  EXPECT_EQ(answer.code().value(), kSuccess);
  EXPECT_EQ(answer.configfile().file_name().value(), "a.txt");
  EXPECT_EQ(answer.configfile().version().value(), 2u) << "an ended release is newer than the last one";
  EXPECT_EQ(answer.configfile().md5().value(), "");

  const auto fetched = client_->Get(a);
  EXPECT_EQ(fetched.code().value(), kNotFound);
  EXPECT_FALSE(fetched.has_configfile());
  const auto listing = client_->List("demo", "app");
  ASSERT_EQ(listing.config_file_infos_size(), 1);
  EXPECT_EQ(listing.config_file_infos(0).file_name().value(), "b.txt");

  // Told once: a client that knows the deletion, or never had the file, is not woken again.
  EXPECT_EQ(client_->Watch({{a, 2}}).code().value(), kNoChange);
  EXPECT_EQ(client_->Watch({{a, 0}}).code().value(), kNoChange);
  EXPECT_EQ(client_->Watch({{a, 1}}).configfile().version().value(), 2u) << "a client that missed it hears at once";

  Put(Path("demo/app/a.txt"), "again");
  ASSERT_TRUE(WaitForVersion(a, 3)) << "a file created again is newer than its ended release";
  EXPECT_EQ(client_->Get(a).configfile().content().value(), "again");
}

TEST_F(DevCentreTest, WithATokenEveryOtherCallGetsUnauthorizedAndNothingElse) {
  Put(Path("demo/app/a.txt"), "1");
  Start([](DevCentreOptions& o) { o.token = "s3cret-token"; });
  const FileKey a{"demo", "app", "a.txt"};

  for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, "", "wrong", "s3cret-token2"}) {
    ConfigClient client(centre_->config_address(), token);
    const auto fetched = client.Get(a);
    EXPECT_EQ(fetched.code().value(), kUnauthorized);
    EXPECT_FALSE(fetched.has_configfile());
    const auto watched = client.Watch({{a, 0}});
    EXPECT_EQ(watched.code().value(), kUnauthorized);
    EXPECT_FALSE(watched.has_configfile());
    const auto listing = client.List("demo", "app");
    EXPECT_EQ(listing.code().value(), kUnauthorized);
    EXPECT_EQ(listing.config_file_infos_size(), 0);
    EXPECT_EQ(listing.revision().value(), "");
    EXPECT_EQ(client.Create({"demo", "app", "new.txt"}, "x").code().value(), kUnauthorized);
  }
  EXPECT_FALSE(fs::exists(Path("demo/app/new.txt")));

  ConfigClient good(centre_->config_address(), "s3cret-token");
  EXPECT_EQ(good.Get(a).code().value(), kSuccess);

  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.AddMetadata("x-corvane-token", "wrong");
  v1::Client report;
  v1::Response response;
  ASSERT_TRUE(stub->ReportClient(&context, report, &response).ok());
  EXPECT_EQ(response.code().value(), kUnauthorized);

  EXPECT_EQ(Logs().find("s3cret-token"), std::string::npos) << "the token must never be logged";
}

TEST_F(DevCentreTest, EncryptedFileDecryptsWithTheClientLibrarysCrypto) {
  const std::string plain = "password=hunter2\n";
  Put(Path("demo/app/.corvane.yaml"), "secret.properties:\n  encrypted: true\n  tags: {env: dev}\n");
  Put(Path("demo/app/secret.properties"), plain);
  Start();
  const FileKey secret{"demo", "app", "secret.properties"};

  // Without a public key the client only learns that the file is encrypted.
  const auto first = client_->Get(secret);
  ASSERT_EQ(first.code().value(), kSuccess);
  EXPECT_TRUE(first.configfile().encrypted().value());
  EXPECT_EQ(Tags(first.configfile()),
            (std::map<std::string, std::string>{{"env", "dev"}, {"internal-encryptalgo", "AES"}}));
  EXPECT_NE(first.configfile().content().value(), plain);
  EXPECT_EQ(first.configfile().md5().value(), Md5Hex(plain));

  auto keys = crypto::GenerateRSAKey();
  ASSERT_TRUE(keys.ok());
  const auto second = client_->Get(secret, keys->PublicKey);
  ASSERT_EQ(second.code().value(), kSuccess);
  const auto tags = Tags(second.configfile());
  ASSERT_TRUE(tags.contains("internal-datakey"));
  auto data_key = crypto::DecryptFromBase64(tags.at("internal-datakey"), keys->PrivateKey);
  ASSERT_TRUE(data_key.ok()) << data_key.error().message();
  EXPECT_EQ(data_key->size(), 16u);
  auto decrypted = crypto::AesCrypto().Decrypt(second.configfile().content().value(), *data_key);
  ASSERT_TRUE(decrypted.ok()) << decrypted.error().message();
  EXPECT_EQ(*decrypted, plain);

  // A public key that is not one is refused with a clear answer.
  const auto garbage = client_->Get(secret, "bm90IGEga2V5");
  EXPECT_EQ(garbage.code().value() / 1000, 400u);
  EXPECT_FALSE(garbage.has_configfile());

  // The data key outlives a restart: same version, same ciphertext.
  Restart();
  const auto again = client_->Get(secret);
  EXPECT_EQ(again.configfile().version().value(), 1u);
  EXPECT_EQ(again.configfile().content().value(), first.configfile().content().value());
  EXPECT_EQ(Logs().find("hunter2"), std::string::npos);
}

TEST_F(DevCentreTest, GroupListingNamesReleasesWithUtcReleaseTimes) {
  Put(Path("demo/app/a.txt"), "a");
  Put(Path("demo/app/conf/db.ini"), "[db]\n");
  Put(Path("demo/app/.hidden"), "h");
  Put(Path("demo/app/.git/config"), "g");
  Put(Path("demo/app/conf/.swap"), "s");
  Start();

  const auto listing = client_->List("demo", "app");
  ASSERT_EQ(listing.code().value(), kSuccess) << listing.info().value();
  EXPECT_EQ(listing.namespace_(), "demo");
  EXPECT_EQ(listing.group(), "app");
  EXPECT_EQ(listing.revision().value().size(), 32u);
  ASSERT_EQ(listing.config_file_infos_size(), 2);
  const std::regex time_format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  const std::map<std::string, std::string> contents{{"a.txt", "a"}, {"conf/db.ini", "[db]\n"}};
  auto expected = contents.begin();
  for (const auto& info : listing.config_file_infos()) {
    EXPECT_EQ(info.namespace_().value(), "demo");
    EXPECT_EQ(info.group().value(), "app");
    EXPECT_EQ(info.file_name().value(), expected->first);
    EXPECT_EQ(info.md5().value(), Md5Hex(expected->second));
    EXPECT_EQ(info.version().value(), 1u);
    EXPECT_FALSE(info.has_content());
    const std::string released = info.release_time().value();
    ASSERT_TRUE(std::regex_match(released, time_format)) << released;
    std::tm parts{};
    ASSERT_NE(strptime(released.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
    EXPECT_LT(std::abs(static_cast<long>(timegm(&parts) - std::time(nullptr))), 600L) << "UTC, not local time";
    ++expected;
  }

  EXPECT_EQ(client_->List("demo", "nope").code().value(), kNotFound);
  EXPECT_EQ(client_->List("nosuch", "app").code().value(), kNotFound);
  EXPECT_EQ(client_->Get({"nosuch", "app", "a.txt"}).code().value(), kNotFound);
  EXPECT_NE(Logs().find("unknown namespace \"nosuch\""), std::string::npos);
}

TEST_F(DevCentreTest, BrokenInputFailsOnlyWhatItConcerns) {
  Put(Path("demo/bad/.corvane.yaml"), "a.txt: [unclosed\n");
  Put(Path("demo/bad/a.txt"), "a");
  Put(Path("demo/mixed/ok.txt"), "ok");
  Put(Path("demo/mixed/binary.bin"), std::string("\xff\xfe\x00\x01", 4));
  Put(Path("demo/good/a.txt"), "a");
  Start();

  const auto bad = client_->Get({"demo", "bad", "a.txt"});
  EXPECT_EQ(bad.code().value(), 500000u);
  EXPECT_NE(bad.info().value().find(".corvane.yaml"), std::string::npos) << bad.info().value();
  EXPECT_EQ(client_->List("demo", "bad").code().value(), 500000u);

  const auto binary = client_->Get({"demo", "mixed", "binary.bin"});
  EXPECT_EQ(binary.code().value(), 500000u);
  EXPECT_NE(binary.info().value().find("not UTF-8"), std::string::npos) << binary.info().value();
  EXPECT_EQ(client_->Get({"demo", "mixed", "ok.txt"}).code().value(), kSuccess);
  const auto mixed = client_->List("demo", "mixed");
  EXPECT_EQ(mixed.code().value(), 500000u) << "a listing without the file would make agents delete it";
  EXPECT_NE(mixed.info().value().find("binary.bin"), std::string::npos);

  EXPECT_EQ(client_->Get({"demo", "good", "a.txt"}).code().value(), kSuccess);
  EXPECT_NE(Logs().find("malformed"), std::string::npos);

  Put(Path("demo/bad/.corvane.yaml"), "a.txt:\n  path: out\n");
  ASSERT_TRUE(testing::WaitFor([&] { return client_->Get({"demo", "bad", "a.txt"}).code().value() == kSuccess; }));
  EXPECT_EQ(client_->Get({"demo", "bad", "a.txt"}).configfile().persistent().path(), "out");
}

TEST(GroupSettingsTest, ParsesKnownSettingsAndNamesTheFaultOtherwise) {
  auto parsed = ParseGroupSettings(
      "a.txt:\n  encoding: GBK\n  path: out\n  postCmd: echo hi\n  encrypted: true\n  tags: {k: v, n: 1}\n"
      "conf/b.ini:\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const FileSettings& a = parsed->at("a.txt");
  EXPECT_EQ(a.encoding, "GBK");
  EXPECT_EQ(a.path, "out");
  EXPECT_EQ(a.post_cmd, "echo hi");
  EXPECT_TRUE(a.encrypted);
  EXPECT_EQ(a.tags, (std::map<std::string, std::string>{{"k", "v"}, {"n", "1"}}));
  EXPECT_EQ(parsed->at("conf/b.ini").Fingerprint(), FileSettings{}.Fingerprint());
  EXPECT_NE(a.Fingerprint(), FileSettings{}.Fingerprint());
  EXPECT_TRUE(ParseGroupSettings("").ok());

  for (const auto& [yaml, fault] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt:\n  pth: out\n", "unknown setting"},
           {"a.txt:\n  encrypted: maybe\n", "true or false"},
           {"a.txt:\n  tags: [x]\n", "map of tags"},
           {"a.txt: [unclosed\n", "line"},
           {"- a.txt\n", "map from file names"},
       }) {
    auto result = ParseGroupSettings(yaml);
    ASSERT_FALSE(result.ok()) << yaml;
    EXPECT_NE(result.error().message().find(fault), std::string::npos) << result.error().message();
  }
}

TEST_F(DevCentreTest, DiscoverStreamFindsTheEventGatewayAndAnswersEveryKindKeyed) {
  Start([](DevCentreOptions& o) {
    o.region = "r1";
    o.zone = "z1";
    o.campus = "c1";
  });
  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));

  grpc::ClientContext context;
  context.AddMetadata("x-corvane-token", "");
  auto stream = stub->Discover(&context);
  auto ask = [&](v1::DiscoverRequest::DiscoverRequestType type, const std::string& ns, const std::string& service,
                 const std::string& revision = "") {
    v1::DiscoverRequest request;
    request.set_type(type);
    request.mutable_service()->mutable_namespace_()->set_value(ns);
    request.mutable_service()->mutable_name()->set_value(service);
    request.mutable_service()->mutable_revision()->set_value(revision);
    EXPECT_TRUE(stream->Write(request));
    v1::DiscoverResponse response;
    EXPECT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.service().namespace_().value(), ns);
    EXPECT_EQ(response.service().name().value(), service);
    EXPECT_EQ(static_cast<int>(response.type()), static_cast<int>(type));
    return response;
  };

  const auto gateway = ask(v1::DiscoverRequest::INSTANCE, "Corvane", "corvane.pushgateway");
  EXPECT_EQ(gateway.code().value(), kSuccess);
  EXPECT_FALSE(gateway.service().revision().value().empty());
  ASSERT_EQ(gateway.instances_size(), 1);
  EXPECT_EQ(gateway.instances(0).host().value(), "127.0.0.1");
  EXPECT_EQ(gateway.instances(0).port().value(), static_cast<std::uint32_t>(centre_->event_port()));
  EXPECT_TRUE(gateway.instances(0).healthy().value());
  EXPECT_FALSE(gateway.instances(0).isolate().value());

  // The revision held by the client: nothing has changed.
  const auto again =
      ask(v1::DiscoverRequest::INSTANCE, "Corvane", "corvane.pushgateway", gateway.service().revision().value());
  EXPECT_EQ(again.code().value(), kNoChange);
  EXPECT_EQ(again.instances_size(), 0);
  EXPECT_EQ(again.service().revision().value(), gateway.service().revision().value());

  EXPECT_EQ(ask(v1::DiscoverRequest::INSTANCE, "Corvane", "other.service").code().value(), kNotFound);
  const auto routing = ask(v1::DiscoverRequest::ROUTING, "Corvane", "corvane.pushgateway");
  EXPECT_EQ(routing.code().value(), kSuccess);
  EXPECT_EQ(ask(v1::DiscoverRequest::ROUTING, "Corvane", "corvane.pushgateway").service().revision().value(),
            routing.service().revision().value());
  EXPECT_EQ(ask(v1::DiscoverRequest::CLUSTER, "Corvane", "corvane.pushgateway").code().value(), kSuccess);
  EXPECT_EQ(ask(v1::DiscoverRequest::SERVICES, "demo", "").services_size(), 0);
  const auto listed = ask(v1::DiscoverRequest::SERVICES, "Corvane", "");
  ASSERT_EQ(listed.services_size(), 1);
  EXPECT_EQ(listed.services(0).name().value(), "corvane.pushgateway");
  EXPECT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());

  grpc::ClientContext report_context;
  v1::Client client;
  client.mutable_host()->set_value("10.0.0.7");
  client.set_type(v1::Client::SDK);
  client.mutable_version()->set_value("1.2.3");
  v1::Response reported;
  ASSERT_TRUE(stub->ReportClient(&report_context, client, &reported).ok());
  EXPECT_EQ(reported.code().value(), kSuccess);
  EXPECT_EQ(reported.client().location().region().value(), "r1");
  EXPECT_EQ(reported.client().location().zone().value(), "z1");
  EXPECT_EQ(reported.client().location().campus().value(), "c1");
  EXPECT_EQ(reported.client().version().value(), "1.2.3");

  grpc::ClientContext heartbeat_context;
  v1::Response beat;
  ASSERT_TRUE(stub->Heartbeat(&heartbeat_context, v1::Instance(), &beat).ok());
  EXPECT_EQ(beat.code().value(), kSuccess);
}

TEST_F(DevCentreTest, DeclaredServicesArePickedUpLikeOtherEditsAndABrokenFileKeepsThem) {
  Start();
  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));
  auto ask = [&](const std::string& revision) {
    grpc::ClientContext context;
    auto stream = stub->Discover(&context);
    v1::DiscoverRequest request;
    request.set_type(v1::DiscoverRequest::INSTANCE);
    request.mutable_service()->mutable_namespace_()->set_value("Production");
    request.mutable_service()->mutable_name()->set_value("orders");
    request.mutable_service()->mutable_revision()->set_value(revision);
    EXPECT_TRUE(stream->Write(request));
    v1::DiscoverResponse response;
    EXPECT_TRUE(stream->Read(&response));
    stream->WritesDone();
    (void)stream->Finish();
    return response;
  };
  EXPECT_EQ(ask("").code().value(), kNotFound);

  const std::string declared = R"(services:
  - namespace: Production
    name: orders
    metadata: {team: shop}
    instances:
      - {host: 10.0.0.5, port: 8080, weight: 50, metadata: {env: prod}, location: {region: south, zone: sz, campus: sz-1}}
      - {host: 10.0.0.6, port: 8080, healthy: false, isolate: true}
)";
  Put(Path(".corvane-services.yaml"), declared);
  ASSERT_TRUE(testing::WaitFor([&] { return ask("").code().value() == kSuccess; }));
  const auto first = ask("");
  ASSERT_EQ(first.instances_size(), 2);
  EXPECT_EQ(first.instances(0).weight().value(), 50u);
  EXPECT_EQ(first.instances(0).metadata().at("env"), "prod");
  EXPECT_EQ(first.instances(0).location().campus().value(), "sz-1");
  EXPECT_TRUE(first.instances(0).healthy().value());
  EXPECT_FALSE(first.instances(1).healthy().value());
  EXPECT_TRUE(first.instances(1).isolate().value());
  EXPECT_EQ(first.instances(1).weight().value(), 100u);
  const std::string revision = first.service().revision().value();

  // The same data written again keeps the revision.
  Put(Path(".corvane-services.yaml"), declared + "\n# touched\n");
  Put(Path(".corvane-services.yaml"), declared);
  EXPECT_EQ(ask(revision).code().value(), kNoChange);

  // A broken file is reported and the declarations stay.
  Put(Path(".corvane-services.yaml"), "services: [ {namespace: Production, name: orders, instances: [{port: 1}]} ]\n");
  ASSERT_TRUE(testing::WaitFor([&] { return Logs().find("is not valid") != std::string::npos; }));
  EXPECT_EQ(ask(revision).code().value(), kNoChange);

  Put(Path(".corvane-services.yaml"), std::string(declared).replace(declared.find("weight: 50"), 10, "weight: 70"));
  ASSERT_TRUE(testing::WaitFor([&] { return ask(revision).code().value() == kSuccess; }));
  EXPECT_EQ(ask("").instances(0).weight().value(), 70u);
}

nlohmann::json Event(const std::string& name) {
  return {{"event_name", "ConfigUpdated"},
          {"event_time", "2024-05-01 10:00:00"},
          {"client_id", "c"},
          {"client_ip", "127.0.0.1"},
          {"client_type", "agent"},
          {"namespace", "demo"},
          {"config_group", "app"},
          {"config_file_name", name},
          {"config_file_version", "v1"}};
}

TEST_F(DevCentreTest, EventGatewayKeepsTheLastThousandEvents) {
  Start();
  httplib::Client http("127.0.0.1", centre_->event_port());
  const std::string batch = R"({"Batch":[{"event_name":"ConfigUpdated","event_time":"2024-05-01 10:00:00",)"
                            R"("client_id":"c1","client_ip":"10.0.0.1","client_type":"agent","namespace":"demo",)"
                            R"("config_group":"app","config_file_name":"a.txt","config_file_version":"v2"}]})";
  auto posted = http.Post("/corvane/client/events", batch, "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  auto listed = http.Get("/corvane/client/events");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, batch + "\n") << "events come back as they were sent, keys in order";
  EXPECT_NE(Logs().find("event ConfigUpdated demo/app/a.txt version=v2 client=c1"), std::string::npos);

  for (const std::string bad : {"{", R"({"Batch":5})", R"({"Batch":[{"event_name":1}]})", "[]"}) {
    auto refused = http.Post("/corvane/client/events", bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }

  nlohmann::json many;
  for (int i = 0; i < 1003; ++i) many["Batch"].push_back(Event("f" + std::to_string(i)));
  ASSERT_EQ(http.Post("/corvane/client/events", many.dump(), "application/json")->status, 200);
  const auto kept = nlohmann::json::parse(http.Get("/corvane/client/events")->body);
  ASSERT_EQ(kept["Batch"].size(), 1000u);
  EXPECT_EQ(kept["Batch"][0]["config_file_name"], "f3") << "the oldest go first";
  EXPECT_EQ(kept["Batch"][999]["config_file_name"], "f1002");
}

TEST_F(DevCentreTest, NamesThatLeaveTheTreeAreRefused) {
  testing::TempDir outside;
  Put(outside / "secret.txt", "outside");
  Put(Path("demo/app/a.txt"), "a");
  fs::create_symlink(outside / "secret.txt", Path("demo/app/escape.txt"));
  fs::create_symlink(outside.path(), Path("demo/app/escape-dir"));
  fs::create_symlink(Path("demo/app/a.txt"), Path("demo/app/inside.txt"));
  Start();

  const std::vector<FileKey> refused{
      {"demo", "app", "../../etc/passwd"},
      {"demo", "app", "/etc/passwd"},
      {"demo", "app", "conf/../../x"},
      {"demo", "app", std::string("a\0b", 3)},
      {"demo", "app", ".corvane.yaml"},
      {"demo", "app", "sub/.hidden"},
      {"demo", "app", "a//b"},
      {"demo", "app", ""},
      {"..", "app", "a.txt"},
      {"demo", "..", "a.txt"},
      {"demo", "app/..", "a.txt"},
      {".corvane-devcentre", "x", "state.json"},
  };
  auto files_under_root = [&] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto files_before = files_under_root();
  for (const auto& key : refused) {
    const auto fetched = client_->Get(key);
    EXPECT_EQ(fetched.code().value() / 1000, 400u) << key.Text();
    EXPECT_NE(fetched.code().value(), kNotFound) << key.Text() << ": refused, not merely absent";
    EXPECT_FALSE(fetched.has_configfile());
    EXPECT_EQ(client_->Create(key, "x").code().value() / 1000, 400u) << key.Text();
    EXPECT_EQ(client_->Watch({{key, 0}}).code().value() / 1000, 400u) << key.Text();
  }
  EXPECT_EQ(files_under_root(), files_before) << "a refused name writes nothing";

  // Links: one leading out is neither served nor written through; one inside is served.
  EXPECT_EQ(client_->Get({"demo", "app", "escape.txt"}).code().value(), kNotFound);
  EXPECT_EQ(client_->Update({"demo", "app", "escape.txt"}, "pwned").code().value() / 1000, 400u);
  EXPECT_EQ(client_->Create({"demo", "app", "escape-dir/new.txt"}, "pwned").code().value() / 1000, 400u);
  EXPECT_EQ(testing::ReadFile(outside / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(client_->Get({"demo", "app", "inside.txt"}).configfile().content().value(), "a");
  EXPECT_NE(Logs().find("leads outside the root"), std::string::npos);
}

TEST_F(DevCentreTest, CreateUpdateAndPublishWriteThroughTheDirectory) {
  Put(Path("demo/app/a.txt"), "a");
  Start();
  const FileKey fresh{"demo", "app", "new/b.txt"};

  const auto created = client_->Create(fresh, "hello");
  ASSERT_EQ(created.code().value(), kSuccess) << created.info().value();
  EXPECT_EQ(created.configfile().version().value(), 1u);
  EXPECT_EQ(testing::ReadFile(Path("demo/app/new/b.txt")), "hello");
  EXPECT_EQ(client_->Get(fresh).configfile().content().value(), "hello") << "published at once";

  EXPECT_EQ(client_->Create(fresh, "again").code().value(), 400201u);
  EXPECT_EQ(testing::ReadFile(Path("demo/app/new/b.txt")), "hello");

  const auto updated = client_->Update(fresh, "bye");
  ASSERT_EQ(updated.code().value(), kSuccess);
  EXPECT_EQ(updated.configfile().version().value(), 2u);
  EXPECT_EQ(client_->Get(fresh).configfile().content().value(), "bye");
  EXPECT_EQ(client_->Update({"demo", "app", "missing.txt"}, "x").code().value(), kNotFound);
  EXPECT_FALSE(fs::exists(Path("demo/app/missing.txt")));

  const auto published = client_->Publish(fresh);
  EXPECT_EQ(published.code().value(), kSuccess);
  EXPECT_EQ(published.configfile().version().value(), 2u);
  EXPECT_EQ(client_->Publish({"demo", "app", "missing.txt"}).code().value(), kNotFound);

  EXPECT_EQ(client_->Create({"fresh", "grp", "x.txt"}, "x").code().value(), kSuccess)
      << "namespaces are made as needed";
  EXPECT_EQ(client_->Get({"fresh", "grp", "x.txt"}).configfile().content().value(), "x");
}

TEST_F(DevCentreTest, VersionsSurviveARestart) {
  Put(Path("demo/app/a.txt"), "1");
  Put(Path("demo/app/b.txt"), "1");
  Start();
  const FileKey a{"demo", "app", "a.txt"};
  const FileKey b{"demo", "app", "b.txt"};
  Put(Path("demo/app/a.txt"), "2");
  ASSERT_TRUE(WaitForVersion(a, 2));
  const auto before = client_->Get(a).configfile();
  const std::string revision = client_->List("demo", "app").revision().value();
  centre_.reset();

  // While the centre is down: b goes, a is rewritten unchanged.
  fs::remove(Path("demo/app/b.txt"));
  Put(Path("demo/app/a.txt"), "2");
  Start();
  const auto after = client_->Get(a).configfile();
  EXPECT_EQ(after.version().value(), 2u);
  EXPECT_EQ(after.md5().value(), before.md5().value());
  EXPECT_EQ(after.release_time().value(), before.release_time().value());
  EXPECT_EQ(client_->Get(b).code().value(), kNotFound);
  EXPECT_EQ(client_->Watch({{b, 1}}).configfile().version().value(), 2u) << "the deletion while down is a change";
  EXPECT_NE(client_->List("demo", "app").revision().value(), revision);

  Put(Path("demo/app/a.txt"), "3");
  ASSERT_TRUE(WaitForVersion(a, 3));
  EXPECT_TRUE(fs::exists(Path(".corvane-devcentre/state.json")));
}

TEST_F(DevCentreTest, HundredsOfWaitingWatchesWakeOnOneChange) {
  Put(Path("demo/app/a.txt"), "1");
  Start();
  constexpr int kWatches = 300;
  struct Call {
    grpc::ClientContext context;
    v1::ConfigClientResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<v1::ConfigClientResponse>> reader;
  };
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Call>> calls;
  v1::ClientWatchConfigFileRequest request;
  *request.add_watch_files() = ConfigClient::Info({"demo", "app", "a.txt"});
  request.mutable_watch_files(0)->mutable_version()->set_value(1);
  for (int i = 0; i < kWatches; ++i) {
    auto call = std::make_unique<Call>();
    client_->Prepare(call->context);
    call->reader = client_->stub().AsyncWatchConfigFiles(&call->context, request, &queue);
    call->reader->Finish(&call->response, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  Put(Path("demo/app/a.txt"), "2");

  int answered = 0;
  const auto deadline = std::chrono::system_clock::now() + 20s;
  while (answered < kWatches) {
    void* tag = nullptr;
    bool ok = false;
    if (queue.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) break;
    auto* call = static_cast<Call*>(tag);
    EXPECT_TRUE(ok && call->status.ok()) << call->status.error_message();
    EXPECT_EQ(call->response.code().value(), kSuccess);
    EXPECT_EQ(call->response.configfile().version().value(), 2u);
    ++answered;
  }
  EXPECT_EQ(answered, kWatches);
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

TEST_F(DevCentreTest, StartFailsClearlyOnAPortInUseOrAMissingRoot) {
  Start();
  DevCentreOptions options;
  options.root = root_.path();
  options.discovery_port = options.event_port = 0;
  options.config_port = centre_->config_port();
  options.log_sink = [](std::string_view) {};
  auto second = DevCentre::Start(options);
  ASSERT_FALSE(second.ok()) << "two centres must not share a port";
  EXPECT_NE(second.error().message().find("cannot listen on 127.0.0.1:" + std::to_string(centre_->config_port())),
            std::string::npos)
      << second.error().message();
  EXPECT_EQ(client_->Get({"demo", "app", "a.txt"}).code().value(), kNotFound) << "the first centre still answers";

  options.root = root_ / "missing";
  options.config_port = 0;
  auto rootless = DevCentre::Start(options);
  ASSERT_FALSE(rootless.ok());
  EXPECT_NE(rootless.error().message().find("is not a directory"), std::string::npos);
}

TEST(DevCentreProcessTest, RunsOnFreePortsAndExitsZeroOnSignals) {
  testing::TempDir root;
  testing::TempDir out;
  Put(root / "demo/app/a.txt", "content-marker");

  for (const int sig : {SIGTERM, SIGINT}) {
    testing::TempDir run_out;  // fresh output files: the previous run's listening line must not be read
    testing::ChildProcess centre(
        {CORVANE_DEVCENTRE_BINARY, "--root", root.path(), "--config-port", "0", "--discovery-port", "0", "--event-port",
         "0", "--token", "proc-token", "--hold", "20"},
        root.path(), run_out.path());
    const std::regex listening(R"(corvane-devcentre listening config=(\S+) discovery=(\S+) events=(\S+)\n)");
    std::smatch match;
    std::string line;
    ASSERT_TRUE(testing::WaitFor([&] {
      line = centre.Stdout();
      return std::regex_search(line, match, listening);
    })) << centre.Stderr();
    ConfigClient client(match[1].str(), "proc-token");
    ASSERT_EQ(client.Get({"demo", "app", "a.txt"}).configfile().content().value(), "content-marker");

    // A watch still waiting at shutdown is answered, not dropped, and does not hold the exit up.
    auto pending = std::async(std::launch::async, [&] { return client.Watch({{{"demo", "app", "a.txt"}, 1}}); });
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    centre.Signal(sig);
    EXPECT_EQ(centre.Wait(10s), 0);
    EXPECT_EQ(pending.get().code().value(), kNoChange);
    const std::string logs = centre.Stderr();
    // The first run publishes; the second finds the release in its state and serves it on.
    EXPECT_NE(
        logs.find(sig == SIGTERM ? "publish \"demo/app/a.txt\" version=1" : "serving \"demo/app/a.txt\" version=1"),
        std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("proc-token"), std::string::npos);
    EXPECT_EQ(logs.find("content-marker"), std::string::npos);
  }

  for (const auto& args : std::vector<std::vector<std::string>>{{"--config-port", "0"},
                                                                {"--root", root.path(), "--config-port", "70000"},
                                                                {"--root", root.path(), "--hold", "0"},
                                                                {"--root", root.path(), "--bogus"}}) {
    std::vector<std::string> argv{CORVANE_DEVCENTRE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess refused(argv, root.path(), out.path());
    EXPECT_EQ(refused.Wait(10s), 2) << args.back();
  }
}

}  // namespace
}  // namespace corvane::devcentre
