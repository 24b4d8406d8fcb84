#include "sdk/plugins/serverconnector/grpc/grpc_discover_stream.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "grpcapi.grpc.pb.h"
#include "sdk/plugins/common/grpc_call.h"
#include "sdk/plugins/common/grpc_dial.h"

namespace corvane::serverconnector {
namespace {

using DiscoveryConn = plugincommon::GrpcStubConn<v1::CorvaneGRPC>;

class GrpcDiscoverStream final : public DiscoverStream,
                                 public grpc::ClientBidiReactor<v1::DiscoverRequest, v1::DiscoverResponse> {
 public:
  explicit GrpcDiscoverStream(DiscoverStreamObserver observer) : observer_(std::move(observer)) {}

  // Starts the call; the reactor keeps itself alive until gRPC is done with it.
  void Start(const std::shared_ptr<GrpcDiscoverStream>& self, std::shared_ptr<v1::CorvaneGRPC::Stub> stub,
             const DiscoverClientCreatorArgs& args) {
    self_ = self;
    // The call needs its channel until it is done, even when the connection closes first.
    stub_ = std::move(stub);
    context_.AddMetadata(plugincommon::kTokenHeader, args.AuthToken);
    context_.AddMetadata(plugincommon::kRequestIdHeader, args.ReqId);
    if (args.Timeout > Duration::zero()) context_.set_deadline(std::chrono::system_clock::now() + args.Timeout);
    stub_->async()->Discover(&context_, this);
    // Writes start from outside reactions; the hold keeps the call from
    // finishing under them until no more writes can come.
    AddHold();
    StartRead(&response_);
    StartCall();
  }

  bool Send(const v1::DiscoverRequest& request) override {
    std::lock_guard lock(mu_);
    if (released_ || writes_done_) return false;
    pending_.push_back(request);
    if (!writing_) WriteNextLocked();
    return true;
  }

  void CloseSend() override {
    std::lock_guard lock(mu_);
    if (released_ || writes_done_) return;
    writes_done_ = true;
    if (!writing_) StartWritesDone();
  }

  // Cancelling is only safe while the hold keeps the call alive: once the
  // read side has ended the call may already be gone, and it ends by itself.
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      context_.TryCancel();
    }
    ReleaseHold();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The server ended the stream (or it broke): nothing more can be sent.
      ReleaseHold();
      return;  // OnDone follows with the call's status
    }
    auto response = std::make_shared<const v1::DiscoverResponse>(std::move(response_));
    response_.Clear();
    if (observer_.OnResponse) observer_.OnResponse(std::move(response));
    StartRead(&response_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      pending_.clear();
      return;
    }
    if (!pending_.empty()) {
      WriteNextLocked();
    } else if (writes_done_) {
      StartWritesDone();
    }
  }

  void OnDone(const grpc::Status& status) override {
    if (observer_.OnEnd) observer_.OnEnd(status.ok() ? std::string() : plugincommon::RpcErrorText(status));
    observer_ = {};
    self_.reset();  // may delete this
  }

 private:
  void ReleaseHold() {
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      released_ = true;
    }
    // Outside the lock: the call may finish, and OnDone run, right here.
    RemoveHold();
  }

  void WriteNextLocked() {
    writing_ = true;
    current_ = std::move(pending_.front());
    pending_.pop_front();
    StartWrite(&current_);
  }

  DiscoverStreamObserver observer_;
  std::shared_ptr<GrpcDiscoverStream> self_;
  std::shared_ptr<v1::CorvaneGRPC::Stub> stub_;
  grpc::ClientContext context_;
  v1::DiscoverResponse response_;
  // Recursive: a reaction may run inline inside a Start... call made under it.
  std::recursive_mutex mu_;
  std::deque<v1::DiscoverRequest> pending_;
  v1::DiscoverRequest current_;
  bool writing_ = false;
  bool writes_done_ = false;
  bool released_ = false;
};

// gRPC runs the reactions of callback calls on a process-wide completion queue
// that it shuts down, joining its threads, when the last channel that used it
// goes away. A channel released on one of those threads (the end of a stream
// can drop the last reference to its connection) or a new stream racing that
// shutdown aborts the process. One channel that has used the queue is kept for
// the whole process, so the queue and its threads simply stay.
void KeepCallbackQueueAlive() {
  // Kept reachable from here, so leak checkers see a process-lifetime object, not a leak.
  static std::shared_ptr<grpc::Channel>* channel = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent/corvane-callback-anchor", grpc::InsecureChannelCredentials()));
    auto stub = v1::CorvaneGRPC::NewStub(*channel);
    auto* context = new grpc::ClientContext();
    context->set_deadline(std::chrono::system_clock::now());
    auto* request = new v1::Client();
    auto* response = new v1::Response();
    stub->async()->ReportClient(context, request, response, [context, request, response](grpc::Status) {
      delete response;
      delete request;
      delete context;
    });
  });
}

}  // namespace

DiscoverStreamFactory NewGrpcDiscoverStreamFactory() {
  KeepCallbackQueueAlive();
  return [](const DiscoverClientCreatorArgs& args,
            DiscoverStreamObserver observer) -> Result<std::shared_ptr<DiscoverStream>> {
    const auto* conn = args.Conn ? dynamic_cast<const DiscoveryConn*>(args.Conn->Conn()) : nullptr;
    if (conn == nullptr) return Fail("connection is not a gRPC connection");
    auto stub = conn->GetStub();
    if (!stub) return Fail("connection is closed");
    auto stream = std::make_shared<GrpcDiscoverStream>(std::move(observer));
    stream->Start(stream, std::move(stub), args);
    return std::shared_ptr<DiscoverStream>(stream);
  };
}

}  // namespace corvane::serverconnector
