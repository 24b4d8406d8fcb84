// Registered instances in the centre's answers: a registration or a
// deregistration shows in the very next answer, only the services it touched
// are built again, and revisions follow the data (the same data, the same
// revision).
#include "devcentre/registrations.h"

#include "devcentre_fixture.h"

namespace corvane::devcentre {
namespace {

// Keeps one bidirectional Discover stream open for the object's whole life, so every Ask writes
// one request and reads one answer on that same stream. The unary Register and Deregister calls
// share the stub but each gets a fresh context.
class DiscoveryClient {
 public:
  // The initializers follow declaration order: stub_, then context_, then stream_. That order lets
  // the stream be opened from stub_ with context_ already built; reordering the fields would use
  // them before they exist.
  explicit DiscoveryClient(const std::string& address)
      : stub_(v1::CorvaneGRPC::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
        stream_(stub_->Discover(&context_)) {}
  // Half-closes the stream before Finish so the server sees the end of requests. Finish's status
  // is dropped; failures surface through the EXPECT in Ask instead.
  ~DiscoveryClient() {
    stream_->WritesDone();
    (void)stream_->Finish();
  }

  // An empty revision means the caller holds nothing and gets the full answer. Passing the
  // revision from an earlier answer gets kNoChange while the data is unchanged, as the test below
  // relies on.
  v1::DiscoverResponse Ask(v1::DiscoverRequest::DiscoverRequestType type, const std::string& ns,
                           const std::string& name, const std::string& revision = "") {
    v1::DiscoverRequest request;
    request.set_type(type);
    request.mutable_service()->mutable_namespace_()->set_value(ns);
    request.mutable_service()->mutable_name()->set_value(name);
    request.mutable_service()->mutable_revision()->set_value(revision);
    v1::DiscoverResponse response;
    // Requests and answers pair strictly one to one on the stream. A Read skipped here would leave
    // the next Ask reading the previous answer.
    EXPECT_TRUE(stream_->Write(request) && stream_->Read(&response));
    return response;
  }
  v1::DiscoverResponse Instances(const std::string& name, const std::string& revision = "") {
    return Ask(v1::DiscoverRequest::INSTANCE, "Production", name, revision);
  }
  // "name@revision" of every listed service in the namespace.
  std::vector<std::string> Services() {
    std::vector<std::string> out;
    // Asks for SERVICES with an empty name. The result keeps the server's order, which the test
    // expects as orders before payments.
    const auto listed = Ask(v1::DiscoverRequest::SERVICES, "Production", "");
    for (const auto& service : listed.services()) {
      out.push_back(service.name().value() + "@" + service.revision().value());
    }
    return out;
  }

  // Takes a pointer to a unary stub method so that Register and Deregister share one body. A gRPC
  // ClientContext serves a single call, so each call builds its own. A transport failure is
  // reported by the EXPECT; the return value is only the response code.
  std::uint32_t Call(grpc::Status (v1::CorvaneGRPC::Stub::*method)(grpc::ClientContext*, const v1::Instance&,
                                                                   v1::Response*),
                     const v1::Instance& instance) {
    grpc::ClientContext context;
    v1::Response response;
    EXPECT_TRUE(((*stub_).*method)(&context, instance, &response).ok());
    return response.code().value();
  }
  std::uint32_t Register(const v1::Instance& instance) {
    return Call(&v1::CorvaneGRPC::Stub::RegisterInstance, instance);
  }
  std::uint32_t Deregister(const v1::Instance& instance) {
    return Call(&v1::CorvaneGRPC::Stub::DeregisterInstance, instance);
  }

 private:
  std::unique_ptr<v1::CorvaneGRPC::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::DiscoverRequest, v1::DiscoverResponse>> stream_;
};

std::vector<std::string> Addresses(const v1::DiscoverResponse& response) {
  std::vector<std::string> out;
  for (const auto& instance : response.instances()) {
    out.push_back(fmt::format("{}:{}/{}", instance.host().value(), instance.port().value(), instance.weight().value()));
  }
  return out;
}

TEST_F(DevCentreTest, RegistrationsShowInTheNextAnswerAndRevisionsFollowTheData) {
  Start();
  // The services file is written after Start, so early answers may not have it yet. The WaitFor
  // below polls until the declared service is served.
  Put(Path(".corvane-services.yaml"), R"(services:
  - namespace: Production
    name: orders
    instances: [{host: 10.0.0.5, port: 8080}]
)");
  DiscoveryClient client(centre_->discovery_address());
  ASSERT_TRUE(testing::WaitFor([&] { return client.Instances("orders").code().value() == kSuccess; }));
  // The revision with only the declared instance. It is checked again after the registered
  // instance leaves, to show that revisions depend on the data alone.
  const std::string declared_only = client.Instances("orders").service().revision().value();

  ASSERT_EQ(client.Register(InstanceAt("Production", "orders", 1)), kSuccess);
  const auto merged = client.Instances("orders");
  EXPECT_EQ(Addresses(merged), (std::vector<std::string>{"10.0.0.5:8080/100", "10.0.0.9:1/100"}))
      << "declared first, then registered";
  const std::string with_one = merged.service().revision().value();
  EXPECT_NE(with_one, declared_only);
  // Asking with the revision just received gets kNoChange, so a discovery answer is conditional on
  // the caller's revision.
  EXPECT_EQ(client.Instances("orders", with_one).code().value(), kNoChange);

  // Another service changing leaves this one's answer and revision alone.
  ASSERT_EQ(client.Register(InstanceAt("Production", "payments", 2)), kSuccess);
  EXPECT_EQ(client.Instances("orders", with_one).code().value(), kNoChange);
  const auto payments = client.Instances("payments");
  ASSERT_EQ(payments.code().value(), kSuccess);
  EXPECT_EQ(Addresses(payments), (std::vector<std::string>{"10.0.0.9:2/100"}));
  EXPECT_EQ(client.Services(),
            (std::vector<std::string>{"orders@" + with_one, "payments@" + payments.service().revision().value()}));

  // Registering again with other data keeps the instance's place and changes the revision.
  auto heavier = InstanceAt("Production", "orders", 1);
  heavier.mutable_weight()->set_value(7);
  // A repeat registration answers ExistedResource yet still takes the new weight, 7. The instance
  // keeps its second place.
  ASSERT_EQ(client.Register(heavier), static_cast<std::uint32_t>(v1::ExistedResource));
  // Asked with the old revision, this now gets kSuccess, because the weight change made the data
  // differ from with_one.
  const auto reweighed = client.Instances("orders", with_one);
  EXPECT_EQ(reweighed.code().value(), kSuccess);
  EXPECT_EQ(Addresses(reweighed), (std::vector<std::string>{"10.0.0.5:8080/100", "10.0.0.9:1/7"}));

  // Gone again: the same data as before, so the same revision as before.
  ASSERT_EQ(client.Deregister(InstanceAt("Production", "orders", 1)), kSuccess);
  const auto back = client.Instances("orders");
  EXPECT_EQ(Addresses(back), (std::vector<std::string>{"10.0.0.5:8080/100"}));
  EXPECT_EQ(back.service().revision().value(), declared_only);
  ASSERT_EQ(client.Register(InstanceAt("Production", "orders", 1)), kSuccess);
  // Registering the same instance again yields with_one exactly, so a revision is computed from
  // content rather than counted up.
  EXPECT_EQ(client.Instances("orders").service().revision().value(), with_one);

  // A service that only had registered instances goes with its last one.
  ASSERT_EQ(client.Deregister(InstanceAt("Production", "payments", 2)), kSuccess);
  // payments was never declared in the file, so removing its only registered instance removes the
  // service: NotFound, and absent from Services.
  EXPECT_EQ(client.Instances("payments").code().value(), kNotFound);
  EXPECT_EQ(client.Services(), (std::vector<std::string>{"orders@" + with_one}));
}

TEST(RegistrationsTest, ASnapshotRebuildsOnlyTheServicesThatChanged) {
  // The Log sink discards every line, so Registrations is driven directly without a running
  // centre.
  Log log([](std::string_view) {});
  Registrations registrations(log);
  const Registrations::Key orders{"Production", "orders"};
  const Registrations::Key payments{"Production", "payments"};
  auto ports = [](const Registrations::Instances& instances) {
    std::vector<std::uint32_t> out;
    for (const auto& instance : instances) out.push_back(instance.port().value());
    return out;
  };

  // Ports 3, 1, 2 are deliberately out of order, so the check below can tell registration order
  // from sorting.
  for (int port : {3, 1, 2}) ASSERT_FALSE(registrations.Register(InstanceAt("Production", "orders", port)).existed);
  ASSERT_FALSE(registrations.Register(InstanceAt("Production", "payments", 9)).existed);
  const auto first = registrations.Snapshot();
  // Snapshot hands out pointer-like handles. Equal handles here, and in the later checks, show
  // that unchanged data is reused rather than built again.
  EXPECT_EQ(registrations.Snapshot(), first) << "nothing changed, nothing built";
  EXPECT_EQ(ports(*first->at(orders)), (std::vector<std::uint32_t>{3, 1, 2})) << "in registration order";

  // existed is true for an instance already registered, and false for each first registration
  // above.
  ASSERT_TRUE(registrations.Register(InstanceAt("Production", "orders", 3)).existed);
  ASSERT_TRUE(registrations.Deregister(InstanceAt("Production", "orders", 1)));
  const auto second = registrations.Snapshot();
  EXPECT_EQ(ports(*second->at(orders)), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(second->at(payments), first->at(payments)) << "an unchanged service keeps its list";
  // Changes build new lists, so the old snapshot's orders list still holds all three ports.
  EXPECT_EQ(ports(*first->at(orders)), (std::vector<std::uint32_t>{3, 1, 2}))
      << "a snapshot handed out stays as it was";

  ASSERT_TRUE(registrations.Deregister(InstanceAt("Production", "payments", 9)));
  const auto third = registrations.Snapshot();
  // A service whose last instance left is dropped from the map, not kept as an empty list.
  EXPECT_EQ(third->count(payments), 0u);
  EXPECT_EQ(third->at(orders), second->at(orders));
}

}  // namespace
}  // namespace corvane::devcentre
