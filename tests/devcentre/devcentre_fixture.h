// The development centre under test: a started centre on a scratch root with ephemeral
// ports, a configuration-service client and helpers that edit the tree as editors do.
#pragma once

#include "devcentre/devcentre.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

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

// Response codes the centre places in code(), compared as plain integers throughout the tests.
constexpr std::uint32_t kSuccess = 200000;
constexpr std::uint32_t kNoChange = 200001;
constexpr std::uint32_t kNotFound = 400202;
constexpr std::uint32_t kUnauthorized = 401000;

// Writes through a hidden temporary file and a rename, as editors do, so that
// no scan ever sees a half-written file and versions stay predictable.
inline void Put(const std::string& path, const std::string& content) {
  const std::filesystem::path target(path);
  // Missing parent directories are created first, so Put also works for files in new groups.
  std::filesystem::create_directories(target.parent_path());
  // The temporary file sits in the target's own directory, so the rename stays on one filesystem
  // and replaces the target in one step.
  const std::string temp = (target.parent_path() / ".put-tmp").string();
  testing::WriteFile(temp, content);
  std::filesystem::rename(temp, target);
}

// A registration request for host 10.0.0.9 at `port`.
inline v1::Instance InstanceAt(const std::string& ns, const std::string& service, int port) {
  v1::Instance out;
  out.mutable_namespace_()->set_value(ns);
  out.mutable_service()->set_value(service);
  out.mutable_host()->set_value("10.0.0.9");
  out.mutable_port()->set_value(static_cast<std::uint32_t>(port));
  return out;
}

// Collects a file info's tags into a map; if a key repeats, the last value wins.
inline std::map<std::string, std::string> Tags(const v1::ClientConfigFileInfo& info) {
  std::map<std::string, std::string> tags;
  for (const auto& tag : info.tags()) tags[tag.key().value()] = tag.value().value();
  return tags;
}

// The configuration service as a client sees it. Without a token the header is left out entirely.
class ConfigClient {
 public:
  // The default token is an engaged empty string, so the header is still sent; pass std::nullopt
  // to omit it.
  explicit ConfigClient(const std::string& address, std::optional<std::string> token = std::string())
      : stub_(v1::CorvaneConfigGRPC::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
        token_(std::move(token)) {}

  // An empty public_key leaves that request field unset.
  v1::ConfigClientResponse Get(const FileKey& key, const std::string& public_key = {}) {
    v1::ClientConfigFileInfo request = Info(key);
    if (!public_key.empty()) request.mutable_public_key()->set_value(public_key);
    v1::ConfigClientResponse response;
    grpc::ClientContext context;
    Prepare(context);
    const grpc::Status status = stub_->GetConfigFile(&context, request, &response);
    // A gRPC failure is recorded as a test failure, but the response is still returned, so callers
    // check code() themselves.
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return response;
  }

  // Each watched file carries the version the client already holds.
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
    // A zero deadline means no deadline is set. When a status pointer is given, the caller
    // inspects the result (for example, a deadline expiry) instead of the call asserting success.
    if (deadline.count() > 0) context.set_deadline(std::chrono::system_clock::now() + deadline);
    const grpc::Status result = stub_->WatchConfigFiles(&context, request, &response);
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_TRUE(result.ok()) << result.error_message();
    }
    return response;
  }

  // The group request is sent with its revision explicitly set to empty.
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

  // Create and Update share Write; only the RPC called differs.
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
  // Every call gets request-id, plus x-corvane-token whenever a token is held, so a call made
  // through stub() must also pass its context through Prepare.
  void Prepare(grpc::ClientContext& context) const {
    if (token_) context.AddMetadata("x-corvane-token", *token_);
    context.AddMetadata("request-id", "1");
  }
  // Builds the namespace/group/file triple shared by Get and Watch.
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

// Owns a scratch root, the running centre and a ConfigClient on its config address. Start must run
// before centre_ or client_ is used.
class DevCentreTest : public ::testing::Test {
 protected:
  // inotify only (no periodic rescan), so every test also shows that edits are seen without polling.
  void Start(const std::function<void(DevCentreOptions&)>& adjust = {}) {
    DevCentreOptions options;
    options.root = root_.path();
    // Port 0 lets the system choose free ports; tests read the actual addresses and ports back
    // from centre_.
    options.config_port = options.discovery_port = options.event_port = 0;
    options.hold = std::chrono::seconds(10);
    options.rescan = std::chrono::seconds(0);
    options.first_version = 1;  // versions 1, 2, 3 ... as the tests count them
    // The sink may be called from the centre's own threads, so log_ is guarded by log_mu_ and Logs
    // returns a copy.
    options.log_sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    };
    // adjust runs after the defaults, so a test can override any of them.
    if (adjust) adjust(options);
    auto started = DevCentre::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    centre_ = std::move(started).value();
    client_ = std::make_unique<ConfigClient>(centre_->config_address());
  }

  // The old centre is destroyed before the new one starts on the same root. The new centre gets
  // the default options, not any adjust passed to an earlier Start.
  void Restart() {
    centre_.reset();
    Start();
  }

  std::string Path(const std::string& relative) const { return root_ / relative; }

  // Returns 0 when the file is not served (any code other than kSuccess), so waiting for version 0
  // waits for the file to disappear.
  std::uint64_t VersionOf(const FileKey& key) {
    const auto response = client_->Get(key);
    return response.code().value() == kSuccess ? response.configfile().version().value() : 0;
  }
  // Polls VersionOf through testing::WaitFor until it reports the given version.
  bool WaitForVersion(const FileKey& key, std::uint64_t version) {
    return testing::WaitFor([&] { return VersionOf(key) == version; });
  }

  std::string Logs() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Members are destroyed in reverse order, so centre_ goes before log_, log_mu_ and root_, which
  // its sink and its watching use.
  testing::TempDir root_;
  std::mutex log_mu_;
  std::string log_;
  std::unique_ptr<DevCentre> centre_;
  std::unique_ptr<ConfigClient> client_;
};

}  // namespace corvane::devcentre
