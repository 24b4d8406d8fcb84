#include "sdk/plugins/serverconnector/grpc/callback_cq_keeper.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>

#include "grpcapi.grpc.pb.h"

namespace corvane::serverconnector {
namespace {

// Everything the keeper call touches lives as long as the process.
struct Keeper {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::CorvaneGRPC::Stub> stub;
  grpc::ClientContext context;
  v1::Client request;
  v1::Response response;
};

}  // namespace

void KeepCallbackQueueAlive() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Deliberately never freed: destroying it would release the queue again.
    auto* keeper = new Keeper;
    // Nothing listens on a path that cannot exist; the call ends at once on its past deadline.
    keeper->channel = grpc::CreateChannel("unix:/nonexistent/corvane-callback-keeper", grpc::InsecureChannelCredentials());
    keeper->stub = v1::CorvaneGRPC::NewStub(keeper->channel);
    keeper->context.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
    keeper->stub->async()->ReportClient(&keeper->context, &keeper->request, &keeper->response, [](grpc::Status) {});
  });
}

}  // namespace corvane::serverconnector
