// The discovery service (v1.CorvaneGRPC), as much of it as a configuration
// client needs: the client report, and the Discover stream through which the
// client finds the event gateway. Everything else is answered as "not found"
// so that the client's caches settle instead of retrying.
#pragma once

#include <cstdint>
#include <string>

#include "devcentre/log.h"
#include "grpcapi.grpc.pb.h"

namespace corvane::devcentre {

inline constexpr const char* kGatewayNamespace = "Corvane";
inline constexpr const char* kGatewayService = "corvane.pushgateway";

struct DiscoverySettings {
  std::string token;
  std::string gateway_host;  // where clients reach the event gateway
  int gateway_port = 0;
  std::string region;
  std::string zone;
  std::string campus;
};

class DiscoveryService final : public v1::CorvaneGRPC::CallbackService {
 public:
  DiscoveryService(DiscoverySettings settings, Log& log);

  grpc::ServerUnaryReactor* ReportClient(grpc::CallbackServerContext* context, const v1::Client* request,
                                         v1::Response* response) override;
  grpc::ServerUnaryReactor* RegisterInstance(grpc::CallbackServerContext* context, const v1::Instance* request,
                                             v1::Response* response) override;
  grpc::ServerUnaryReactor* DeregisterInstance(grpc::CallbackServerContext* context, const v1::Instance* request,
                                               v1::Response* response) override;
  grpc::ServerUnaryReactor* Heartbeat(grpc::CallbackServerContext* context, const v1::Instance* request,
                                      v1::Response* response) override;
  grpc::ServerBidiReactor<v1::DiscoverRequest, v1::DiscoverResponse>* Discover(
      grpc::CallbackServerContext* context) override;

  // The answer to one stream request.
  v1::DiscoverResponse Answer(const v1::DiscoverRequest& request, bool authorized) const;

 private:
  grpc::ServerUnaryReactor* Acknowledge(grpc::CallbackServerContext* context, const char* method,
                                        v1::Response* response);

  const DiscoverySettings settings_;
  const std::string revision_;
  Log& log_;
};

}  // namespace corvane::devcentre
