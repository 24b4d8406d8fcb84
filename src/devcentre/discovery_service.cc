/*
 * Serves the discovery gRPC calls for the centre: every call checks the token through Authorized,
 * and refusals travel as a code in the response while the gRPC status stays OK. The unary calls
 * fill their response and finish at once on the context's default reactor; registration,
 * deregistration and heartbeats pass through Guarded, which logs refusals and runs the handling
 * only for callers with the right token. Discover opens one self-owning reactor per stream that
 * checks the token once and answers each request through Answer, which defers to the catalog or
 * builds an Unauthorized reply.
 */
#include "devcentre/discovery_service.h"

#include <fmt/format.h>

#include "devcentre/auth.h"
#include "model.pb.h"

namespace corvane::devcentre {
namespace {

// One refusal text for the stream and the unary calls alike, so clients see the same info however
// they were refused.
constexpr const char* kUnauthorizedInfo = "unauthorized: missing or wrong x-corvane-token";

// Every unary answer goes through here, so code and info are always set together.
void SetAnswer(v1::Response* response, std::uint32_t code, const std::string& info) {
  response->mutable_code()->set_value(code);
  response->mutable_info()->set_value(info);
}

// Reads one request, writes its answer, reads the next: one write in flight
// at a time, as the callback API requires. Ends when the client half-closes
// or the server shuts down.
class DiscoverReactor final : public grpc::ServerBidiReactor<v1::DiscoverRequest, v1::DiscoverResponse> {
 public:
  // The first read starts at construction, so the stream is served without a further call;
  // `authorized` is fixed for the stream's whole life, from the single check in Discover.
  DiscoverReactor(const DiscoveryService& service, bool authorized) : service_(service), authorized_(authorized) {
    StartRead(&request_);
  }

  // A failed read means the client half-closed, the call was cancelled or the server is shutting
  // down; there is nothing left to answer, so the stream ends with OK.
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    // Replacing `response_` here cannot free a reply still being written: the next read only
    // starts in OnWriteDone, after the previous write is done.
    response_ = service_.Answer(request_, authorized_);
    StartWrite(response_.get());
  }

  // A failed write means the peer is gone; the stream ends as UNAVAILABLE rather than reading
  // again.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream closed"));
      return;
    }
    StartRead(&request_);
  }

  // OnDone is the last callback gRPC makes; the reactor was created with new in Discover and frees
  // itself here.
  void OnDone() override { delete this; }

 private:
  const DiscoveryService& service_;
  const bool authorized_;
  v1::DiscoverRequest request_;
  std::shared_ptr<const v1::DiscoverResponse> response_;  // held until its write is done
};

// "id=<id> host=<host> version=<version> stat=[<target> <protocol>://:<port><path> ...]": who reported
// and where its statistics can be scraped.
std::string DescribeClient(const v1::Client& client) {
  std::string stats;
  for (const auto& stat : client.stat()) {
    if (!stats.empty()) stats += ' ';
    stats += fmt::format("{} {}://:{}{}", Field(stat.target().value()), Field(stat.protocol().value()),
                         stat.port().value(), Field(stat.path().value()));
  }
  return fmt::format("id={} host={} version={} stat=[{}]", Field(client.id().value()), Field(client.host().value()),
                     Field(client.version().value()), stats);
}

// Empty when the instance can be registered; else why not.
std::string InvalidInstance(const v1::Instance& instance) {
  // Checks run in order and the first failure is the answer; a port of 0 or 70000 gives the port
  // message, and a weight is only checked when it is present.
  if (instance.namespace_().value().empty()) return "namespace is required";
  // Clients find the centre's own event gateway there; an instance registered
  // beside it would receive every agent's events.
  if (instance.namespace_().value() == kGatewayNamespace) {
    return fmt::format("namespace {} is reserved for the centre's own services", kGatewayNamespace);
  }
  if (instance.service().value().empty()) return "service is required";
  if (instance.host().value().empty()) return "host is required";
  if (instance.port().value() == 0 || instance.port().value() > 65535) return "port must lie in 1..65535";
  if (instance.has_weight() && instance.weight().value() > 10000) return "weight must lie in 0..10000";
  return {};
}

}  // namespace

DiscoveryService::DiscoveryService(DiscoverySettings settings, const ServiceCatalog& catalog,
                                   Registrations& registrations, Log& log)
    : settings_(std::move(settings)), catalog_(catalog), registrations_(registrations), log_(log) {}

std::shared_ptr<const v1::DiscoverResponse> DiscoveryService::Answer(const v1::DiscoverRequest& request,
                                                                     bool authorized) const {
  // With the right token the catalog's own shared reply is returned as it is; no copy is built
  // here.
  if (authorized) return catalog_.Answer(request);
  auto answer = std::make_shared<v1::DiscoverResponse>();
  v1::DiscoverResponse& response = *answer;
  // Keyed even when refused: the client files the answer under type and service.
  response.set_type(static_cast<v1::DiscoverResponse::DiscoverResponseType>(request.type()));
  response.mutable_service()->mutable_name()->set_value(request.service().name().value());
  response.mutable_service()->mutable_namespace_()->set_value(request.service().namespace_().value());
  response.mutable_code()->set_value(v1::Unauthorized);
  response.mutable_info()->set_value(kUnauthorizedInfo);
  return answer;
}

grpc::ServerBidiReactor<v1::DiscoverRequest, v1::DiscoverResponse>* DiscoveryService::Discover(
    grpc::CallbackServerContext* context) {
  // An unauthorized stream is still opened: each of its requests gets an Unauthorized reply
  // instead of the whole call being rejected.
  const bool authorized = Authorized(*context, settings_.token);
  if (!authorized) log_.Warn("Discover stream from {} without the right {}", context->peer(), kTokenHeader);
  return new DiscoverReactor(*this, authorized);
}

grpc::ServerUnaryReactor* DiscoveryService::ReportClient(grpc::CallbackServerContext* context,
                                                         const v1::Client* request, v1::Response* response) {
  // The default reactor is finished before returning, because every answer here is complete once
  // the response is filled.
  auto* reactor = context->DefaultReactor();
  if (!Authorized(*context, settings_.token)) {
    SetAnswer(response, v1::Unauthorized, kUnauthorizedInfo);
  } else {
    log_.Info("client report from {}: {}", context->peer(), DescribeClient(*request));
    // The reply echoes the client's host, type and version and adds the location configured for
    // this centre.
    auto* client = response->mutable_client();
    client->mutable_host()->set_value(request->host().value());
    client->set_type(request->type());
    client->mutable_version()->set_value(request->version().value());
    auto* location = client->mutable_location();
    location->mutable_region()->set_value(settings_.region);
    location->mutable_zone()->set_value(settings_.zone);
    location->mutable_campus()->set_value(settings_.campus);
    SetAnswer(response, v1::ExecuteSuccess, "execute success");
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// `handle` runs before Finish and before Guarded returns, so handlers may capture the request and
// response by reference and fill the response completely before it is sent.
template <typename Handle>
grpc::ServerUnaryReactor* DiscoveryService::Guarded(grpc::CallbackServerContext* context, const char* method,
                                                    v1::Response* response, Handle handle) {
  auto* reactor = context->DefaultReactor();
  if (!Authorized(*context, settings_.token)) {
    log_.Warn("refused {} from {}: missing or wrong {}", method, context->peer(), kTokenHeader);
    SetAnswer(response, v1::Unauthorized, kUnauthorizedInfo);
  } else {
    handle();
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* DiscoveryService::RegisterInstance(grpc::CallbackServerContext* context,
                                                             const v1::Instance* request, v1::Response* response) {
  return Guarded(context, "RegisterInstance", response, [&] {
    // Validation comes before Register, so a malformed instance never takes a place under the
    // registration limit.
    if (auto problem = InvalidInstance(*request); !problem.empty()) {
      log_.Warn("refused RegisterInstance of {}:{} in {}/{}: {}", Field(request->host().value()),
                request->port().value(), Field(request->namespace_().value()), Field(request->service().value()),
                problem);
      SetAnswer(response, v1::BadRequest, problem);
      return;
    }
    const auto outcome = registrations_.Register(*request);
    if (outcome.refused) {
      log_.Warn("refused RegisterInstance of {}:{} in {}/{}: {} instances are registered already (--max-registrations)",
                Field(request->host().value()), request->port().value(), Field(request->namespace_().value()),
                Field(request->service().value()), registrations_.max_instances());
      SetAnswer(response, v1::InstanceTooManyRequests,
                fmt::format("too many instances: the centre holds at most {}", registrations_.max_instances()));
      return;
    }
    *response->mutable_instance() = *request;
    response->mutable_instance()->clear_service_token();
    response->mutable_instance()->mutable_id()->set_value(outcome.id);
    // Registering the same instance again is not a failure: it gets ExistedResource together with
    // its id.
    if (outcome.existed) {
      SetAnswer(response, v1::ExistedResource, "existed resource");
    } else {
      // A client sends this header when it registers again after its heartbeats were refused.
      const auto& metadata = context->client_metadata();
      // The header only changes the log line; the registration itself is the same either way.
      const auto again = metadata.find("async-regis");
      const bool async = again != metadata.end() && again->second == "true";
      log_.Info("registered {}:{} in {}/{} as {}{}", Field(request->host().value()), request->port().value(),
                Field(request->namespace_().value()), Field(request->service().value()), Field(outcome.id),
                async ? " (registered again after lost heartbeats)" : "");
      SetAnswer(response, v1::ExecuteSuccess, "execute success");
    }
  });
}

grpc::ServerUnaryReactor* DiscoveryService::DeregisterInstance(grpc::CallbackServerContext* context,
                                                               const v1::Instance* request, v1::Response* response) {
  return Guarded(context, "DeregisterInstance", response, [&] {
    // Deregister reports whether anything was removed; only a real removal is logged.
    if (registrations_.Deregister(*request)) {
      log_.Info("deregistered {}:{} from {}/{}", Field(request->host().value()), request->port().value(),
                Field(request->namespace_().value()), Field(request->service().value()));
    }
    // Deregistering what is already gone is a success: the caller's wish holds.
    SetAnswer(response, v1::ExecuteSuccess, "execute success");
  });
}

grpc::ServerUnaryReactor* DiscoveryService::Heartbeat(grpc::CallbackServerContext* context, const v1::Instance* request,
                                                      v1::Response* response) {
  return Guarded(context, "Heartbeat", response, [&] {
    // An unknown instance gets NotFoundResource, which tells the client to register again.
    if (registrations_.Heartbeat(*request)) {
      SetAnswer(response, v1::ExecuteSuccess, "execute success");
    } else {
      SetAnswer(response, v1::NotFoundResource, "instance is not registered");
    }
  });
}

}  // namespace corvane::devcentre
