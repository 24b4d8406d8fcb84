// The discovery service (v1.CorvaneGRPC), as much of it as a configuration
// client needs: the client report, and a bidirectional Discover stream that
// answers every request in order from the service catalog (the centre's own
// event gateway, the services an operator declares and the instances services
// register). Registration, deregistration and heartbeats go to Registrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devcentre/log.h"
#include "devcentre/registrations.h"
#include "devcentre/service_catalog.h"
#include "grpcapi.grpc.pb.h"

namespace corvane::devcentre {

struct DiscoverySettings {
  std::string token;
  std::string region;
  std::string zone;
  std::string campus;
};

class DiscoveryService final : public v1::CorvaneGRPC::CallbackService {
 public:
  DiscoveryService(DiscoverySettings settings, const ServiceCatalog& catalog, Registrations& registrations, Log& log);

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
  std::shared_ptr<const v1::DiscoverResponse> Answer(const v1::DiscoverRequest& request, bool authorized) const;

 private:
  // Answers "unauthorized" unless the token is right; else runs `handle`.
  template <typename Handle>
  grpc::ServerUnaryReactor* Guarded(grpc::CallbackServerContext* context, const char* method, v1::Response* response,
                                    Handle handle);

  const DiscoverySettings settings_;
  const ServiceCatalog& catalog_;
  Registrations& registrations_;
  Log& log_;
};

}  // namespace corvane::devcentre
