// What clients cannot make the development centre do: hold unbounded watches
// or registrations, register beside its own event gateway, post events without
// the token or forge log lines through them, or write files it would refuse to
// serve. Also: an edit reads only what it touched, and the binary's help and
// version flags.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "devcentre/tree.h"
#include "devcentre_fixture.h"

namespace corvane::devcentre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An edit through a name inotify does not see (a hard link outside the served
// tree) is only found by a whole scan: the edit of another file must not
// publish it, the next whole scan does.
TEST_F(DevCentreTest, AnEditReadsOnlyTheFilesItTouched) {
  Put(Path("demo/app/a.txt"), "a1");
  Put(Path("demo/app/b.txt"), "b1");
  fs::create_directories(Path(".outside"));
  fs::create_hard_link(Path("demo/app/b.txt"), Path(".outside/b-link"));
  Start();
  const FileKey a{"demo", "app", "a.txt"};
  const FileKey b{"demo", "app", "b.txt"};
  ASSERT_EQ(VersionOf(b), 1u);

  // Rewritten in place through the link: same inode, no event in the group's directory.
  {
    const int fd = ::open(Path(".outside/b-link").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "b2", 2), 2);
    ::close(fd);
  }
  auto woken = std::async(std::launch::async, [&] { return client_->Watch({{a, 1}, {b, 1}}); });
  Put(Path("demo/app/a.txt"), "a2");
  const auto answer = woken.get();
  EXPECT_EQ(answer.configfile().file_name().value(), "a.txt");
  EXPECT_EQ(answer.configfile().version().value(), 2u);
  EXPECT_EQ(VersionOf(b), 1u) << "b was not touched by the edit, so it was not read";

  // A settings edit changes what every file of the group is: that scans the whole tree.
  Put(Path("demo/app/.corvane.yaml"), "a.txt:\n  path: out\n");
  ASSERT_TRUE(WaitForVersion(b, 2));
  EXPECT_EQ(client_->Get(b).configfile().content().value(), "b2");

  // Removing a file through the quick path ends its release like a whole scan does.
  auto ended = std::async(std::launch::async, [&] { return client_->Watch({{b, 2}}); });
  fs::remove(Path("demo/app/b.txt"));
  EXPECT_EQ(ended.get().configfile().version().value(), 3u);
  EXPECT_EQ(client_->Get(b).code().value(), kNotFound);
  EXPECT_EQ(client_->List("demo", "app").config_file_infos_size(), 1);
}

TEST_F(DevCentreTest, WatchesPastTheBoundAreRefusedAndLogged) {
  Put(Path("demo/app/a.txt"), "1");
  Start([](DevCentreOptions& o) { o.max_watches = 2; });
  const FileKey a{"demo", "app", "a.txt"};
  // The probe below may take a slot for a moment: a held watch refused meanwhile asks again.
  auto hold = [&] {
    grpc::Status status;
    while (true) {
      auto answer = client_->Watch({{a, 1}}, &status);
      if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return answer;
      std::this_thread::sleep_for(10ms);
    }
  };
  std::vector<std::future<v1::ConfigClientResponse>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::async(std::launch::async, hold));
  ConfigClient other(centre_->config_address());
  grpc::Status status;
  ASSERT_TRUE(testing::WaitFor([&] {
    other.Watch({{a, 1}}, &status, 500ms);
    return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  }));
  EXPECT_NE(Logs().find("refused WatchConfigFiles from"), std::string::npos);

  // The held ones are still answered; then there is room again.
  Put(Path("demo/app/a.txt"), "2");
  for (auto& watch : held) EXPECT_EQ(watch.get().configfile().version().value(), 2u);
  EXPECT_EQ(other.Watch({{a, 1}}).configfile().version().value(), 2u);
}

TEST_F(DevCentreTest, RegistrationsAreBoundedAndKeptOutOfTheReservedNamespace) {
  Start([](DevCentreOptions& o) { o.max_registrations = 2; });
  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));
  auto register_instance = [&](const v1::Instance& request) {
    grpc::ClientContext context;
    v1::Response response;
    EXPECT_TRUE(stub->RegisterInstance(&context, request, &response).ok());
    return response.code().value();
  };
  auto discover = [&](const std::string& ns, const std::string& service) {
    grpc::ClientContext context;
    auto stream = stub->Discover(&context);
    v1::DiscoverRequest request;
    request.set_type(v1::DiscoverRequest::INSTANCE);
    request.mutable_service()->mutable_namespace_()->set_value(ns);
    request.mutable_service()->mutable_name()->set_value(service);
    v1::DiscoverResponse response;
    EXPECT_TRUE(stream->Write(request) && stream->Read(&response));
    stream->WritesDone();
    (void)stream->Finish();
    return response;
  };

  // The built-in gateway's namespace is the centre's own: whatever the service name.
  for (const std::string service : {"corvane.pushgateway", "anything"}) {
    EXPECT_EQ(register_instance(InstanceAt("Corvane", service, 9000)), static_cast<std::uint32_t>(v1::BadRequest))
        << service;
  }
  EXPECT_EQ(discover("Corvane", "corvane.pushgateway").instances_size(), 1);
  EXPECT_NE(Logs().find("refused RegisterInstance of 10.0.0.9:9000 in Corvane/corvane.pushgateway"), std::string::npos);

  EXPECT_EQ(register_instance(InstanceAt("Production", "orders", 1)), kSuccess);
  EXPECT_EQ(register_instance(InstanceAt("Production", "orders", 2)), kSuccess);
  EXPECT_EQ(register_instance(InstanceAt("Production", "orders", 3)),
            static_cast<std::uint32_t>(v1::InstanceTooManyRequests));
  EXPECT_NE(Logs().find("instances are registered already (--max-registrations)"), std::string::npos);
  EXPECT_EQ(register_instance(InstanceAt("Production", "orders", 2)), static_cast<std::uint32_t>(v1::ExistedResource))
      << "an instance already registered may register again";
  const auto served = discover("Production", "orders");
  ASSERT_EQ(served.instances_size(), 2);
  EXPECT_EQ(served.instances(0).port().value(), 1u) << "in registration order";
  EXPECT_EQ(served.instances(1).port().value(), 2u);
}

TEST_F(DevCentreTest, EventGatewayRequiresTheTokenAndLogsFieldsEscaped) {
  Start([](DevCentreOptions& o) { o.token = "gw-token"; });
  httplib::Client http("127.0.0.1", centre_->event_port());
  const std::string batch =
      R"({"Batch":[{"event_name":"ConfigUpdated","namespace":"demo","config_group":"app",)"
      R"("config_file_name":"a.txt\n2024-05-01 10:00:00.000 INFO forged","config_file_version":"v2","client_id":"c1"}]})";
  for (const std::string token : {"", "wrong"}) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("X-Corvane-Token", token);
    auto posted = http.Post("/corvane/client/events", headers, batch, "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 401) << token;
    auto listed = http.Get("/corvane/client/events", headers);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 401) << token;
  }
  EXPECT_NE(Logs().find("refused an event batch from"), std::string::npos);

  const httplib::Headers headers{{"X-Corvane-Token", "gw-token"}};
  auto posted = http.Post("/corvane/client/events", headers, batch, "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  auto listed = http.Get("/corvane/client/events", headers);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find("forged"), std::string::npos);

  const std::string logs = Logs();
  EXPECT_EQ(logs.find("\n2024-05-01 10:00:00.000 INFO forged"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"(event ConfigUpdated "demo/app/a.txt\n2024-05-01 10:00:00.000 INFO forged" version=v2)"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("gw-token"), std::string::npos);
}

TEST_F(DevCentreTest, ContentOverTheServingLimitIsRefusedBeforeAnythingIsWritten) {
  Put(Path("demo/app/a.txt"), "1");
  Start();
  const std::string big(kMaxFileBytes + 1, 'x');
  EXPECT_EQ(client_->Create({"demo", "app", "big.txt"}, big).code().value(),
            static_cast<std::uint32_t>(v1::InvalidConfigFileContentLength));
  EXPECT_FALSE(fs::exists(Path("demo/app/big.txt")));
  EXPECT_EQ(client_->Update({"demo", "app", "a.txt"}, big).code().value(),
            static_cast<std::uint32_t>(v1::InvalidConfigFileContentLength));
  EXPECT_EQ(testing::ReadFile(Path("demo/app/a.txt")), "1");
  EXPECT_EQ(client_->Create({"demo", "app", "limit.txt"}, std::string(kMaxFileBytes, 'y')).code().value(), kSuccess)
      << "the limit itself is served";
}

TEST(DevCentreProcessTest, AnswersHelpAndVersionWithExitZero) {
  testing::TempDir root;
  testing::TempDir out;
  for (const std::string flag : {"-h", "--help", "--version"}) {
    testing::TempDir run_out;
    testing::ChildProcess centre({CORVANE_DEVCENTRE_BINARY, flag}, root.path(), run_out.path());
    EXPECT_EQ(centre.Wait(10s), 0) << flag;
    const std::string printed = centre.Stdout();
    if (flag == "--version") {
      EXPECT_TRUE(std::regex_match(printed, std::regex(R"(corvane-devcentre \d+\.\d+\.\d+\n)"))) << printed;
    } else {
      EXPECT_NE(printed.find("usage: corvane-devcentre --root DIR"), std::string::npos) << printed;
      EXPECT_NE(printed.find("--max-watches N"), std::string::npos) << printed;
    }
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--root", root.path(), "--max-watches", "0"},
                                                                {"--root", root.path(), "--max-registrations", "x"}}) {
    std::vector<std::string> argv{CORVANE_DEVCENTRE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess refused(argv, root.path(), out.path());
    EXPECT_EQ(refused.Wait(10s), 2) << args[2];
  }
}

}  // namespace
}  // namespace corvane::devcentre
