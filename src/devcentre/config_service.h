// The configuration service (v1.CorvaneConfigGRPC) over the store.
//
// All methods use gRPC's callback API. A watch that finds nothing newer is
// parked in the WatchHub and returns without holding a thread; the scan that
// publishes a matching release, the hold-time timer or the client's
// cancellation answers it later.
#pragma once

#include <functional>
#include <string>

#include "devcentre/log.h"
#include "devcentre/store.h"
#include "devcentre/watch_hub.h"
#include "grpc_config_api.grpc.pb.h"

namespace corvane::devcentre {

class ConfigService final : public v1::CorvaneConfigGRPC::CallbackService {
 public:
  ConfigService(Store& store, WatchHub& hub, std::string token, Log& log);

  grpc::ServerUnaryReactor* GetConfigFile(grpc::CallbackServerContext* context, const v1::ClientConfigFileInfo* request,
                                          v1::ConfigClientResponse* response) override;
  grpc::ServerUnaryReactor* CreateConfigFile(grpc::CallbackServerContext* context, const v1::ConfigFile* request,
                                             v1::ConfigClientResponse* response) override;
  grpc::ServerUnaryReactor* UpdateConfigFile(grpc::CallbackServerContext* context, const v1::ConfigFile* request,
                                             v1::ConfigClientResponse* response) override;
  grpc::ServerUnaryReactor* PublishConfigFile(grpc::CallbackServerContext* context,
                                              const v1::ConfigFileRelease* request,
                                              v1::ConfigClientResponse* response) override;
  grpc::ServerUnaryReactor* WatchConfigFiles(grpc::CallbackServerContext* context,
                                             const v1::ClientWatchConfigFileRequest* request,
                                             v1::ConfigClientResponse* response) override;
  grpc::ServerUnaryReactor* GetConfigFileMetadataList(grpc::CallbackServerContext* context,
                                                      const v1::ConfigFileGroupRequest* request,
                                                      v1::ConfigClientListResponse* response) override;

 private:
  // Checks the token; on refusal fills `response` with 401000 and finishes the call.
  template <typename Response>
  bool Admit(grpc::CallbackServerContext* context, const char* method, Response* response);
  grpc::ServerUnaryReactor* Write(grpc::CallbackServerContext* context, const v1::ConfigFile* request,
                                  v1::ConfigClientResponse* response, WriteMode mode);
  // Answers with the release `operation` gives for `key`, once the key passed its checks.
  void AnswerRelease(const char* method, const FileKey& key, v1::ConfigClientResponse* response,
                     const std::function<Answered<ServedFile>()>& operation);

  Store& store_;
  WatchHub& hub_;
  const std::string token_;
  Log& log_;
};

}  // namespace corvane::devcentre
