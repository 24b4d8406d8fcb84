// The development centre's discovery side and event gateway through their own
// interfaces: real gRPC and HTTP on 127.0.0.1 with ephemeral ports and a real directory.
#include "devcentre_fixture.h"

namespace corvane::devcentre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DevCentreTest, DiscoverStreamFindsTheEventGatewayAndAnswersEveryKindKeyed) {
  // The location set here comes back in the ReportClient reply below.
  Start([](DevCentreOptions& o) {
    o.region = "r1";
    o.zone = "z1";
    o.campus = "c1";
  });
  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));

  grpc::ClientContext context;
  context.AddMetadata("x-corvane-token", "");
  auto stream = stub->Discover(&context);
  // Writes one request on the shared stream and reads exactly one reply, so requests and replies
  // stay paired in order. Every reply must echo the namespace, name and type that were asked.
  auto ask = [&](v1::DiscoverRequest::DiscoverRequestType type, const std::string& ns, const std::string& service,
                 const std::string& revision = "") {
    v1::DiscoverRequest request;
    request.set_type(type);
    request.mutable_service()->mutable_namespace_()->set_value(ns);
    request.mutable_service()->mutable_name()->set_value(service);
    request.mutable_service()->mutable_revision()->set_value(revision);
    EXPECT_TRUE(stream->Write(request));
    v1::DiscoverResponse response;
    EXPECT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.service().namespace_().value(), ns);
    EXPECT_EQ(response.service().name().value(), service);
    EXPECT_EQ(static_cast<int>(response.type()), static_cast<int>(type));
    return response;
  };

  const auto gateway = ask(v1::DiscoverRequest::INSTANCE, "Corvane", "corvane.pushgateway");
  EXPECT_EQ(gateway.code().value(), kSuccess);
  EXPECT_FALSE(gateway.service().revision().value().empty());
  ASSERT_EQ(gateway.instances_size(), 1);
  EXPECT_EQ(gateway.instances(0).host().value(), "127.0.0.1");
  EXPECT_EQ(gateway.instances(0).port().value(), static_cast<std::uint32_t>(centre_->event_port()));
  EXPECT_TRUE(gateway.instances(0).healthy().value());
  EXPECT_FALSE(gateway.instances(0).isolate().value());

  // The revision held by the client: nothing has changed.
  const auto again =
      ask(v1::DiscoverRequest::INSTANCE, "Corvane", "corvane.pushgateway", gateway.service().revision().value());
  // A matching revision gets kNoChange with no instances, but the revision is echoed back.
  EXPECT_EQ(again.code().value(), kNoChange);
  EXPECT_EQ(again.instances_size(), 0);
  EXPECT_EQ(again.service().revision().value(), gateway.service().revision().value());

  // An unknown service in a known namespace gets kNotFound.
  EXPECT_EQ(ask(v1::DiscoverRequest::INSTANCE, "Corvane", "other.service").code().value(), kNotFound);
  const auto routing = ask(v1::DiscoverRequest::ROUTING, "Corvane", "corvane.pushgateway");
  EXPECT_EQ(routing.code().value(), kSuccess);
  // Two ROUTING asks without a revision return the same revision.
  EXPECT_EQ(ask(v1::DiscoverRequest::ROUTING, "Corvane", "corvane.pushgateway").service().revision().value(),
            routing.service().revision().value());
  EXPECT_EQ(ask(v1::DiscoverRequest::CLUSTER, "Corvane", "corvane.pushgateway").code().value(), kSuccess);
  // SERVICES asks ignore the service name: namespace demo lists nothing, and Corvane lists only
  // the gateway.
  EXPECT_EQ(ask(v1::DiscoverRequest::SERVICES, "demo", "").services_size(), 0);
  const auto listed = ask(v1::DiscoverRequest::SERVICES, "Corvane", "");
  ASSERT_EQ(listed.services_size(), 1);
  EXPECT_EQ(listed.services(0).name().value(), "corvane.pushgateway");
  // Closing the write side first lets Finish return the stream's final status.
  EXPECT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());

  grpc::ClientContext report_context;
  v1::Client client;
  client.mutable_host()->set_value("10.0.0.7");
  client.set_type(v1::Client::SDK);
  client.mutable_version()->set_value("1.2.3");
  v1::Response reported;
  // The reply carries the region, zone and campus given to Start, along with the version the
  // client sent.
  ASSERT_TRUE(stub->ReportClient(&report_context, client, &reported).ok());
  EXPECT_EQ(reported.code().value(), kSuccess);
  EXPECT_EQ(reported.client().location().region().value(), "r1");
  EXPECT_EQ(reported.client().location().zone().value(), "z1");
  EXPECT_EQ(reported.client().location().campus().value(), "c1");
  EXPECT_EQ(reported.client().version().value(), "1.2.3");

  // Heartbeats are answered for registered instances only.
  v1::Instance instance;
  instance.mutable_namespace_()->set_value("Production");
  instance.mutable_service()->set_value("orders");
  instance.mutable_host()->set_value("10.0.0.7");
  instance.mutable_port()->set_value(8080);
  // Calls any unary Stub method that takes an Instance, passed as a member pointer. Each call
  // builds its own ClientContext, since a gRPC context serves a single RPC.
  auto call = [&](auto method, const v1::Instance& request) {
    grpc::ClientContext call_context;
    v1::Response response;
    EXPECT_TRUE(((*stub).*method)(&call_context, request, &response).ok());
    return response.code().value();
  };
  // Lifecycle in order: a heartbeat before registration gets NotFoundResource, registering
  // succeeds, registering again gets ExistedResource, and a heartbeat then succeeds. An empty
  // Instance gets BadRequest, and after deregistering, heartbeats get NotFoundResource again.
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::Heartbeat, instance), static_cast<std::uint32_t>(v1::NotFoundResource));
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::RegisterInstance, instance), kSuccess);
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::RegisterInstance, instance), static_cast<std::uint32_t>(v1::ExistedResource));
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::Heartbeat, instance), kSuccess);
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::RegisterInstance, v1::Instance()), static_cast<std::uint32_t>(v1::BadRequest));
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::DeregisterInstance, instance), kSuccess);
  EXPECT_EQ(call(&v1::CorvaneGRPC::Stub::Heartbeat, instance), static_cast<std::uint32_t>(v1::NotFoundResource));
}

// Declared services come from .corvane-services.yaml in the root and are picked up through the
// same inotify watching as other files.
TEST_F(DevCentreTest, DeclaredServicesArePickedUpLikeOtherEditsAndABrokenFileKeepsThem) {
  Start();
  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));
  // Opens a new Discover stream for each ask so WaitFor can poll it repeatedly; the reply is
  // returned whatever Finish reports.
  auto ask = [&](const std::string& revision) {
    grpc::ClientContext context;
    auto stream = stub->Discover(&context);
    v1::DiscoverRequest request;
    request.set_type(v1::DiscoverRequest::INSTANCE);
    request.mutable_service()->mutable_namespace_()->set_value("Production");
    request.mutable_service()->mutable_name()->set_value("orders");
    request.mutable_service()->mutable_revision()->set_value(revision);
    EXPECT_TRUE(stream->Write(request));
    v1::DiscoverResponse response;
    EXPECT_TRUE(stream->Read(&response));
    stream->WritesDone();
    (void)stream->Finish();
    return response;
  };
  // Before any declaration exists, Production/orders is unknown.
  EXPECT_EQ(ask("").code().value(), kNotFound);

  const std::string declared = R"(services:
  - namespace: Production
    name: orders
    metadata: {team: shop}
    instances:
      - {host: 10.0.0.5, port: 8080, weight: 50, metadata: {env: prod}, location: {region: south, zone: sz, campus: sz-1}}
      - {host: 10.0.0.6, port: 8080, healthy: false, isolate: true}
)";
  Put(Path(".corvane-services.yaml"), declared);
  // Put renames the file into place, so the centre sees it whole; WaitFor polls until the service
  // is served.
  ASSERT_TRUE(testing::WaitFor([&] { return ask("").code().value() == kSuccess; }));
  const auto first = ask("");
  ASSERT_EQ(first.instances_size(), 2);
  EXPECT_EQ(first.instances(0).weight().value(), 50u);
  EXPECT_EQ(first.instances(0).metadata().at("env"), "prod");
  EXPECT_EQ(first.instances(0).location().campus().value(), "sz-1");
  EXPECT_TRUE(first.instances(0).healthy().value());
  EXPECT_FALSE(first.instances(1).healthy().value());
  EXPECT_TRUE(first.instances(1).isolate().value());
  // The second instance gives no weight, so it comes back as 100.
  EXPECT_EQ(first.instances(1).weight().value(), 100u);
  const std::string revision = first.service().revision().value();

  // The same data written again keeps the revision.
  Put(Path(".corvane-services.yaml"), declared + "\n# touched\n");
  // A comment-only edit followed by the original text leaves the declared data as it was, so the
  // old revision still gets kNoChange.
  Put(Path(".corvane-services.yaml"), declared);
  EXPECT_EQ(ask(revision).code().value(), kNoChange);

  // A broken file is reported and the declarations stay.
  Put(Path(".corvane-services.yaml"), "services: [ {namespace: Production, name: orders, instances: [{port: 1}]} ]\n");
  // This file has an instance with no host. It is logged as not valid, and the previous
  // declarations keep being served under the old revision.
  ASSERT_TRUE(testing::WaitFor([&] { return Logs().find("is not valid") != std::string::npos; }));
  EXPECT_EQ(ask(revision).code().value(), kNoChange);

  // Only the weight changes, from 50 to 70. The length 10 is exactly the length of "weight: 50",
  // so the replacement covers that text and nothing else.
  Put(Path(".corvane-services.yaml"), std::string(declared).replace(declared.find("weight: 50"), 10, "weight: 70"));
  ASSERT_TRUE(testing::WaitFor([&] { return ask(revision).code().value() == kSuccess; }));
  EXPECT_EQ(ask("").instances(0).weight().value(), 70u);
}

// One ConfigUpdated event for file `name`; every other field is fixed.
nlohmann::json Event(const std::string& name) {
  return {{"event_name", "ConfigUpdated"},
          {"event_time", "2024-05-01 10:00:00"},
          {"client_id", "c"},
          {"client_ip", "127.0.0.1"},
          {"client_type", "agent"},
          {"namespace", "demo"},
          {"config_group", "app"},
          {"config_file_name", name},
          {"config_file_version", "v1"}};
}

TEST_F(DevCentreTest, EventGatewayKeepsTheLastThousandEvents) {
  Start();
  // The event gateway is plain HTTP on the centre's event port.
  httplib::Client http("127.0.0.1", centre_->event_port());
  const std::string batch = R"({"Batch":[{"event_name":"ConfigUpdated","event_time":"2024-05-01 10:00:00",)"
                            R"("client_id":"c1","client_ip":"10.0.0.1","client_type":"agent","namespace":"demo",)"
                            R"("config_group":"app","config_file_name":"a.txt","config_file_version":"v2"}]})";
  auto posted = http.Post("/corvane/client/events", batch, "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  auto listed = http.Get("/corvane/client/events");
  ASSERT_TRUE(listed);
  // The listing returns the stored batch byte for byte, with a newline appended.
  EXPECT_EQ(listed->body, batch + "\n") << "events come back as they were sent, keys in order";
  // Each accepted event also writes a log line naming namespace/group/file, the version and the
  // client id.
  EXPECT_NE(Logs().find("event ConfigUpdated demo/app/a.txt version=v2 client=c1"), std::string::npos);

  // Malformed JSON, a Batch that is not an array, a wrongly typed field and a body that is not an
  // object are each refused with 400.
  for (const std::string bad : {"{", R"({"Batch":5})", R"({"Batch":[{"event_name":1}]})", "[]"}) {
    auto refused = http.Post("/corvane/client/events", bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }

  nlohmann::json many;
  // Together with the a.txt event posted above, 1004 events have arrived. Keeping the last 1000
  // drops a.txt, f0, f1 and f2, so f3 becomes the first entry.
  for (int i = 0; i < 1003; ++i) many["Batch"].push_back(Event("f" + std::to_string(i)));
  ASSERT_EQ(http.Post("/corvane/client/events", many.dump(), "application/json")->status, 200);
  const auto kept = nlohmann::json::parse(http.Get("/corvane/client/events")->body);
  ASSERT_EQ(kept["Batch"].size(), 1000u);
  EXPECT_EQ(kept["Batch"][0]["config_file_name"], "f3") << "the oldest go first";
  EXPECT_EQ(kept["Batch"][999]["config_file_name"], "f1002");
}

}  // namespace
}  // namespace corvane::devcentre
