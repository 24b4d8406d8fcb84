/*
 * Runs a real gRPC discovery service whose nested Service object holds a reference to its owning
 * FakeDiscoveryServer and keeps all its bookkeeping in that server's fields under mu_. Each
 * Discover stream gets a number, records its client metadata and every request, then asks the
 * current script for a reply outside the lock. The reply is to answer, to stay silent, or to end
 * the stream with UNAVAILABLE. Unary calls are recorded and answered with success. Start lets gRPC
 * pick a port the first time and writes it back into port_, so Restart after Stop listens on that
 * same port.
 */
#include "support/fake_discovery_server.h"

#include <thread>

#include "grpcapi.grpc.pb.h"
#include "model.pb.h"

namespace corvane::testing {

class FakeDiscoveryServer::Service final : public v1::CorvaneGRPC::Service {
 public:
  explicit Service(FakeDiscoveryServer& server) : server_(server) {}

  grpc::Status Discover(grpc::ServerContext* context,
                        grpc::ServerReaderWriter<v1::DiscoverResponse, v1::DiscoverRequest>* stream) override {
    // Streams are numbered from 1 in the order they open, and every request read on this stream is
    // tagged with that number.
    int index = 0;
    {
      std::lock_guard lock(server_.mu_);
      index = ++server_.streams_opened_;
      // The context stays in open_ while the stream runs so that DropStreams can cancel it, and it
      // is removed under the lock once the loop ends.
      server_.open_.insert(context);
      // Cleared for each new stream, so LastStreamMetadata only ever shows the most recently
      // opened stream; keys and values are copied out of gRPC's string refs into owned strings.
      server_.last_metadata_.clear();
      for (const auto& [key, value] : context->client_metadata()) {
        server_.last_metadata_[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
      }
      server_.changed_.notify_all();
    }
    grpc::Status status = grpc::Status::OK;
    v1::DiscoverRequest request;
    while (stream->Read(&request)) {
      DiscoverScript script;
      {
        std::lock_guard lock(server_.mu_);
        server_.requests_.push_back({index, request});
        // The script is copied under the lock and called after the lock is released, so it may run
        // long or call methods that lock mu_ themselves, such as DefaultAnswer, without
        // deadlocking on the non-recursive mutex.
        script = server_.script_;
        server_.changed_.notify_all();
      }
      Reply reply = script ? script(request) : Reply{};
      // The delay is polled every 5 ms so a cancelled stream stops waiting early: with a 1000 ms
      // delay and a cancel at 100 ms, the wait ends at about 105 ms.
      if (reply.delay.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (reply.kind == Reply::kDrop) {
        status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "dropped by the test");
        break;
      }
      // A silent reply records the request but writes nothing and keeps reading the same stream.
      if (reply.kind == Reply::kSilent) continue;
      // DefaultAnswer runs outside the lock because it takes mu_ itself; a failed write, such as a
      // cancelled or departed client, ends the loop with status still OK.
      if (!stream->Write(reply.response ? *reply.response : server_.DefaultAnswer(request))) break;
    }
    std::lock_guard lock(server_.mu_);
    server_.open_.erase(context);
    server_.changed_.notify_all();
    return status;
  }

  // ReportClient carries a v1::Client rather than an Instance, so its call is recorded with an
  // empty Instance.
  grpc::Status ReportClient(grpc::ServerContext* context, const v1::Client*, v1::Response* response) override {
    return Unary("ReportClient", *context, nullptr, response);
  }
  grpc::Status RegisterInstance(grpc::ServerContext* context, const v1::Instance* request,
                                v1::Response* response) override {
    return Unary("RegisterInstance", *context, request, response);
  }
  grpc::Status DeregisterInstance(grpc::ServerContext* context, const v1::Instance* request,
                                  v1::Response* response) override {
    return Unary("DeregisterInstance", *context, request, response);
  }
  grpc::Status Heartbeat(grpc::ServerContext* context, const v1::Instance* request, v1::Response* response) override {
    return Unary("Heartbeat", *context, request, response);
  }

 private:
  // Records the method name, the client metadata and a copy of the request, or a default Instance
  // when it is null, then answers ExecuteSuccess.
  grpc::Status Unary(const char* method, grpc::ServerContext& context, const v1::Instance* request,
                     v1::Response* response) {
    {
      std::lock_guard lock(server_.mu_);
      UnaryCall call{method, {}, request ? *request : v1::Instance()};
      for (const auto& [key, value] : context.client_metadata()) {
        call.metadata[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
      }
      server_.unary_calls_.push_back(std::move(call));
    }
    response->mutable_code()->set_value(v1::ExecuteSuccess);
    return grpc::Status::OK;
  }

  FakeDiscoveryServer& server_;
};

// Serving starts at construction; if Start fails, server_ stays null and Stop later does nothing.
FakeDiscoveryServer::FakeDiscoveryServer() : service_(std::make_unique<Service>(*this)) { (void)Start(); }

FakeDiscoveryServer::~FakeDiscoveryServer() { Stop(); }

bool FakeDiscoveryServer::Start() {
  grpc::ServerBuilder builder;
  // On the first call port_ is 0, so gRPC picks a free port and writes it into port_ after
  // BuildAndStart; later calls ask for that same port.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  return server_ != nullptr;
}

void FakeDiscoveryServer::Stop() {
  if (!server_) return;
  // Cancelling first makes each Discover handler's Read fail so it leaves its loop, rather than
  // waiting for Shutdown's 200 ms deadline.
  DropStreams();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  // Wait returns once all handlers are done; resetting server_ makes a second Stop a no-op and
  // lets Start build afresh.
  server_->Wait();
  server_.reset();
}

bool FakeDiscoveryServer::Restart() {
  Stop();
  return Start();
}

void FakeDiscoveryServer::SetInstances(const std::string& ns, const std::string& service, const std::string& revision,
                                       std::vector<v1::Instance> instances) {
  std::lock_guard lock(mu_);
  // Replaces any earlier entry for the same (namespace, service) pair.
  store_[{ns, service}] = Stored{revision, std::move(instances)};
}

void FakeDiscoveryServer::RemoveService(const std::string& ns, const std::string& service) {
  std::lock_guard lock(mu_);
  store_.erase({ns, service});
}

void FakeDiscoveryServer::OnDiscover(DiscoverScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

// The answer echoes the request type and service key. Non-INSTANCE requests get an empty success.
// For INSTANCE: an unknown key gives NotFoundResource, a matching revision gives DataNoChange with
// no instances, and anything else gives ExecuteSuccess with every stored instance. Example: with
// "rev-1" stored, a request carrying "rev-1" gets DataNoChange, while one carrying "" gets the
// full list.
v1::DiscoverResponse FakeDiscoveryServer::DefaultAnswer(const v1::DiscoverRequest& request) const {
  v1::DiscoverResponse response;
  response.set_type(static_cast<v1::DiscoverResponse::DiscoverResponseType>(request.type()));
  response.mutable_service()->mutable_name()->set_value(request.service().name().value());
  response.mutable_service()->mutable_namespace_()->set_value(request.service().namespace_().value());
  if (request.type() != v1::DiscoverRequest::INSTANCE) {
    response.mutable_code()->set_value(v1::ExecuteSuccess);
    return response;
  }
  // Only the store lookup is locked, so callers must not hold mu_.
  std::lock_guard lock(mu_);
  auto it = store_.find({request.service().namespace_().value(), request.service().name().value()});
  if (it == store_.end()) {
    response.mutable_code()->set_value(v1::NotFoundResource);
    return response;
  }
  response.mutable_service()->mutable_revision()->set_value(it->second.revision);
  // The stored revision is set before this check, so DataNoChange answers still name the current
  // revision.
  if (request.service().revision().value() == it->second.revision) {
    response.mutable_code()->set_value(v1::DataNoChange);
    return response;
  }
  response.mutable_code()->set_value(v1::ExecuteSuccess);
  for (const auto& instance : it->second.instances) *response.add_instances() = instance;
  return response;
}

int FakeDiscoveryServer::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streams_opened_;
}

int FakeDiscoveryServer::OpenStreams() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

std::vector<FakeDiscoveryServer::RecordedRequest> FakeDiscoveryServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::map<std::string, std::string> FakeDiscoveryServer::LastStreamMetadata() const {
  std::lock_guard lock(mu_);
  return last_metadata_;
}

std::vector<FakeDiscoveryServer::UnaryCall> FakeDiscoveryServer::UnaryCalls() const {
  std::lock_guard lock(mu_);
  return unary_calls_;
}

// The condition is checked every 5 ms without mu_, so it may call StreamsOpened or Requests. The
// condition runs at least once, so a zero timeout returns its first result.
bool FakeDiscoveryServer::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeDiscoveryServer::DropStreams() {
  std::lock_guard lock(mu_);
  // TryCancel makes the handler's next Read fail; the handler then erases its own context from
  // open_.
  for (grpc::ServerContext* context : open_) context->TryCancel();
}

// Builds a healthy instance with id, host, port and weight set, for use with SetInstances.
v1::Instance FakeDiscoveryServer::MakeInstance(const std::string& id, const std::string& host, std::uint32_t port,
                                               std::uint32_t weight) {
  v1::Instance instance;
  instance.mutable_id()->set_value(id);
  instance.mutable_host()->set_value(host);
  instance.mutable_port()->set_value(port);
  instance.mutable_weight()->set_value(weight);
  instance.mutable_healthy()->set_value(true);
  return instance;
}

}  // namespace corvane::testing
