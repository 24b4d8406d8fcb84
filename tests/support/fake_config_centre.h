// A configuration centre for tests: a real gRPC server of v1.CorvaneConfigGRPC
// on 127.0.0.1 with an ephemeral port.
//
// By default it serves a small store of released files: GetConfigFile answers
// from it (NotFoundResource when absent), WatchConfigFiles answers the first
// watched file whose released version differs from the client's and otherwise
// holds the call until a release or the hold time ends (DataNoChange),
// Create/Update keep a draft, Publish releases the draft with the next version,
// and GetConfigFileMetadataList lists a group's released files. Any method can
// be scripted instead with a handler. Every call is recorded with its metadata
// and request.
//
//   FakeConfigCentre centre;
//   centre.Release(FakeConfigCentre::File("ns", "g", "app.yaml", "k: v", 3));
//   centre.OnGetConfigFile([](auto&, const auto&, auto& answer) {
//     answer = FakeConfigCentre::Answer(500000, "boom");
//     return grpc::Status::OK;
//   });
//   cfg.GetConfigFile().GetConfigConnectorConfig().SetAddresses({centre.Address()});
//   ...
//   EXPECT_EQ(centre.Calls("GetConfigFile").at(0).Metadata.at("x-corvane-token"), "");
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config_file.pb.h"
#include "config_file_response.pb.h"

namespace corvane::testing {

struct RecordedCall {
  std::string Method;                           // "GetConfigFile", "WatchConfigFiles", ...
  std::map<std::string, std::string> Metadata;  // keys in lower case; a repeated key keeps its last value
  std::shared_ptr<const google::protobuf::Message> Request;

  template <typename T>
  const T& RequestAs() const {
    return dynamic_cast<const T&>(*Request);
  }
};

class FakeConfigCentre {
 public:
  template <typename Request, typename Response>
  using Handler = std::function<grpc::Status(grpc::ServerContext&, const Request&, Response&)>;
  using FileHandler = Handler<v1::ClientConfigFileInfo, v1::ConfigClientResponse>;
  using WatchHandler = Handler<v1::ClientWatchConfigFileRequest, v1::ConfigClientResponse>;
  using EditHandler = Handler<v1::ConfigFile, v1::ConfigClientResponse>;
  using PublishHandler = Handler<v1::ConfigFileRelease, v1::ConfigClientResponse>;
  using ListHandler = Handler<v1::ConfigFileGroupRequest, v1::ConfigClientListResponse>;

  FakeConfigCentre();  // serving when constructed
  ~FakeConfigCentre();
  FakeConfigCentre(const FakeConfigCentre&) = delete;
  FakeConfigCentre& operator=(const FakeConfigCentre&) = delete;

  // "127.0.0.1:<port>"; the port stays the same across Restart().
  std::string Address() const;
  int Port() const { return port_; }

  // Scripted answers; an empty handler restores the default. A handler that
  // blocks must end once context.IsCancelled(), or Stop() waits for it.
  void OnGetConfigFile(FileHandler handler);
  void OnWatchConfigFiles(WatchHandler handler);
  void OnCreateConfigFile(EditHandler handler);
  void OnUpdateConfigFile(EditHandler handler);
  void OnPublishConfigFile(PublishHandler handler);
  void OnGetConfigFileMetadataList(ListHandler handler);

  // The default handlers' store. Release replaces the file's release (its
  // release time defaults to "2024-01-01 00:00:00") and wakes held watches.
  void Release(v1::ClientConfigFileInfo file);
  void Remove(const std::string& ns, const std::string& group, const std::string& name);
  // How long a default watch is held without a change (1 s unless set).
  void SetWatchHold(std::chrono::milliseconds hold);

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(std::string_view method) const;
  void ClearCalls();

  // Stop ends open calls and closes the port; Restart serves again on the same port.
  void Stop();
  bool Restart();

  // Answer builders.
  static v1::ClientConfigFileInfo File(const std::string& ns, const std::string& group, const std::string& name,
                                       const std::string& content, std::uint64_t version);
  static v1::ConfigClientResponse Answer(std::uint32_t code, const std::string& info,
                                         const v1::ClientConfigFileInfo* file = nullptr);

 private:
  class Service;
  using FileKey = std::tuple<std::string, std::string, std::string>;

  bool Start(const std::string& address);
  void Record(std::string method, const grpc::ServerContext& context, const google::protobuf::Message& request);
  static FileKey KeyOf(const v1::ClientConfigFileInfo& file);

  grpc::Status DefaultGet(const v1::ClientConfigFileInfo& request, v1::ConfigClientResponse& answer);
  grpc::Status DefaultWatch(grpc::ServerContext& context, const v1::ClientWatchConfigFileRequest& request,
                            v1::ConfigClientResponse& answer);
  grpc::Status DefaultEdit(const v1::ConfigFile& request, v1::ConfigClientResponse& answer);
  grpc::Status DefaultPublish(const v1::ConfigFileRelease& request, v1::ConfigClientResponse& answer);
  grpc::Status DefaultList(const v1::ConfigFileGroupRequest& request, v1::ConfigClientListResponse& answer);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  FileHandler get_handler_;
  WatchHandler watch_handler_;
  EditHandler create_handler_;
  EditHandler update_handler_;
  PublishHandler publish_handler_;
  ListHandler list_handler_;
  std::map<FileKey, v1::ClientConfigFileInfo> released_;
  std::map<FileKey, std::string> drafts_;
  std::uint64_t revision_ = 0;
  std::chrono::milliseconds watch_hold_{1000};
  bool stopping_ = false;
  std::vector<RecordedCall> calls_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace corvane::testing
