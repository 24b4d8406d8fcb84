/*
 * Fetches the client's region, zone and campus from a gRPC location service, opening a new
 * insecure channel on each call. The constructor reads the "target" option and keeps the client IP
 * and the time bound. GetLocation rejects an empty target before any channel is made, then waits
 * for the connection and makes the unary call under one shared deadline. Each failure is logged
 * and returned as an ErrCodeNetworkError.
 */
#include "sdk/plugins/location/chain/remote_service_provider.h"

#include <grpcpp/grpcpp.h>

#include "corvane/log.h"
#include "location.grpc.pb.h"
#include "sdk/plugins/common/grpc_call.h"

namespace corvane::location {

RemoteServiceProvider::RemoteServiceProvider(const ProviderOptions& options, std::string client_ip,
                                             std::chrono::milliseconds timeout)
    : target_(OptionText(options, "target")), client_ip_(std::move(client_ip)), timeout_(timeout) {
  log::Base()->Infof("start remoteService location provider");
}

SDKResult<Location> RemoteServiceProvider::GetLocation() {
  if (target_.empty()) {
    auto error = NewSDKError(ErrCodeNetworkError, nullptr, "fail to connect to location service: target is empty");
    log::Base()->Errorf("grpc connect error {}", error->Error());
    return Fail(error);
  }
  // One deadline covers both the connection wait and the call: with a 2000 ms bound and 1500 ms
  // spent connecting, the call has 500 ms left.
  const auto deadline = std::chrono::system_clock::now() + timeout_;
  auto channel = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(deadline)) {
    auto error = NewSDKError(ErrCodeNetworkError, nullptr, "fail to connect to location service {} within {}ms",
                             target_, timeout_.count());
    log::Base()->Errorf("grpc connect error {}", error->Error());
    return Fail(error);
  }
  ::proto::LocationRequest request;
  request.set_client_ip(client_ip_);
  ::proto::LocationResponse response;
  grpc::ClientContext context;
  context.set_deadline(deadline);
  // A new stub is made per call on the fresh channel; the client context carries the deadline, so
  // a silent server ends the call with a non-OK status.
  const grpc::Status status = ::proto::Location::NewStub(channel)->GetLocation(&context, request, &response);
  if (!status.ok()) {
    auto error = NewSDKError(ErrCodeNetworkError, ErrorCause::Text(plugincommon::RpcErrorText(status)),
                             "fail to get location from {}", target_);
    log::Base()->Errorf("Get Location Error {}", error->Error());
    return Fail(error);
  }
  // The answer's three fields are copied as they are; empty fields are not treated as an error.
  return Location{response.region(), response.zone(), response.campus()};
}

}  // namespace corvane::location
