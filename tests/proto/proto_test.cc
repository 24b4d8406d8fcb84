// The generated schema against a real gRPC server, the JSON mapping, and the
// field numbers and method paths the server side depends on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "grpc_config_api.grpc.pb.h"
#include "grpcapi.grpc.pb.h"
#include "model.pb.h"

namespace corvane {
namespace {

namespace pb = google::protobuf;

// Answers GetConfigFile with the requested names, a persistence block, and the
// call metadata it received echoed as tags (a key that did not arrive is left out).
class EchoConfigService final : public v1::CorvaneConfigGRPC::Service {
  // Fills the reply from the request: namespace, group, file name and client type are copied back,
  // the version comes back one higher, and the content and persistence block are fixed values.
  // Only the two metadata keys in the loop below are echoed as tags; any other metadata the call
  // carries is ignored.
  grpc::Status GetConfigFile(grpc::ServerContext* context, const v1::ClientConfigFileInfo* request,
                             v1::ConfigClientResponse* response) override {
    response->mutable_code()->set_value(v1::ExecuteSuccess);
    response->mutable_info()->set_value("execute success");
    v1::ClientConfigFileInfo* file = response->mutable_configfile();
    file->mutable_namespace_()->set_value(request->namespace_().value());
    file->mutable_group()->set_value(request->group().value());
    file->mutable_file_name()->set_value(request->file_name().value());
    // The version is raised by one, so the test's request for version 41 must come back as 42.
    file->mutable_version()->set_value(request->version().value() + 1);
    file->mutable_content()->set_value("k=v");
    file->set_client_type(request->client_type());
    file->mutable_persistent()->set_encoding("GBK");
    file->mutable_persistent()->set_path("/etc/app");
    file->mutable_persistent()->set_post_cmd("systemctl reload app");
    // A key that did not arrive is skipped by `continue` and yields no tag. A key that arrived
    // with an empty value still yields a tag whose value is empty, which is the case the empty
    // token exercises.
    for (const char* key : {"x-corvane-token", "request-id"}) {
      auto it = context->client_metadata().find(key);
      if (it == context->client_metadata().end()) continue;
      v1::ConfigFileTag* tag = file->add_tags();
      tag->mutable_key()->set_value(key);
      // Metadata values are `grpc::string_ref`, which need not end in a NUL, so the string is
      // built from `data()` and `size()`. This takes exactly the received bytes, and an empty
      // value becomes an empty string.
      tag->mutable_value()->set_value(std::string(it->second.data(), it->second.size()));
    }
    return grpc::Status::OK;
  }
};

// Runs the echo service in process on a loopback port and calls it through the generated stub. The
// round trip checks that wrapper fields, the persistence block and the client metadata all survive
// the real transport.
TEST(ConfigServiceOverGrpc, GetConfigFileCarriesMetadataAndPersistence) {
  EchoConfigService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port. gRPC writes the chosen number into `port` when the
  // server starts, so `port` stays 0 if binding failed; the ASSERT_GT below catches that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  // BuildAndStart returns null when the server cannot start, which the next assertion stops on.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = v1::CorvaneConfigGRPC::NewStub(channel);

  // An unconfigured token still travels, with an empty value.
  for (const std::string token : {"s3cr3t", ""}) {
    SCOPED_TRACE("token=\"" + token + "\"");
    v1::ClientConfigFileInfo request;
    request.mutable_namespace_()->set_value("default");
    request.mutable_group()->set_value("app");
    request.mutable_file_name()->set_value("app.properties");
    request.mutable_version()->set_value(41);
    request.set_client_type(v1::Agent);

    // A gRPC ClientContext serves one call only, so each loop pass makes a fresh one together with
    // its metadata.
    grpc::ClientContext context;
    context.AddMetadata("x-corvane-token", token);
    context.AddMetadata("request-id", "13735928559");
    v1::ConfigClientResponse response;
    grpc::Status status = stub->GetConfigFile(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();

    // 200000 is the number of ExecuteSuccess, as FieldNumbersTheServerDependsOn also asserts.
    EXPECT_EQ(response.code().value(), 200000u);
    EXPECT_EQ(response.info().value(), "execute success");
    const v1::ClientConfigFileInfo& file = response.configfile();
    EXPECT_EQ(file.namespace_().value(), "default");
    EXPECT_EQ(file.group().value(), "app");
    EXPECT_EQ(file.file_name().value(), "app.properties");
    EXPECT_EQ(file.version().value(), 42u);
    EXPECT_EQ(file.content().value(), "k=v");
    EXPECT_EQ(file.client_type(), v1::Agent);
    EXPECT_FALSE(file.has_md5());  // absent wrapper: reads as empty text
    EXPECT_EQ(file.md5().value(), "");
    ASSERT_TRUE(file.has_persistent());
    EXPECT_EQ(file.persistent().encoding(), "GBK");
    EXPECT_EQ(file.persistent().path(), "/etc/app");
    EXPECT_EQ(file.persistent().post_cmd(), "systemctl reload app");

    std::map<std::string, std::string> echoed;
    for (const auto& tag : file.tags()) echoed[tag.key().value()] = tag.value().value();
    // Both keys must appear for both tokens. For the empty token this shows that a metadata entry
    // with an empty value is still sent and received.
    EXPECT_EQ(echoed, (std::map<std::string, std::string>{{"x-corvane-token", token}, {"request-id", "13735928559"}}));
  }
  // Stops the server while the service object it points to is still alive.
  server->Shutdown();
}

// The protobuf JSON mapping prints fields under their lowerCamelCase names by default, so
// `post_cmd` appears as "postCmd". The exact string comparison also fixes which fields are printed
// and their order. Parsing must accept the same "postCmd" name.
TEST(ConfigWireJson, PersistentUsesPostCmd) {
  v1::ConfigFilePersistent persistent;
  persistent.set_encoding("UTF-8");
  persistent.set_path("/etc/app");
  persistent.set_post_cmd("echo done");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(persistent, &json).ok());
  EXPECT_EQ(json, R"({"encoding":"UTF-8","path":"/etc/app","postCmd":"echo done"})");

  v1::ConfigFilePersistent parsed;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"postCmd":"make install"})", &parsed).ok());
  EXPECT_EQ(parsed.post_cmd(), "make install");
}

// Messages declared without fields must hand back everything the server sent.
TEST(DiscoveryWire, FieldlessMessagesKeepWhatTheServerSent) {
  v1::Service inner;  // stands in for a routing rule with content
  inner.mutable_name()->set_value("rule-1");
  inner.mutable_metadata()->insert({"k", "v"});
  // These bytes carry a name field and a map entry, none of which Routing declares.
  std::string rule_bytes = inner.SerializeAsString();

  v1::Routing routing;
  // Parsing into a message that declares no fields succeeds and keeps every field it met as an
  // unknown field.
  ASSERT_TRUE(routing.ParseFromString(rule_bytes));
  v1::DiscoverResponse response;
  response.set_type(v1::DiscoverResponse::ROUTING);
  *response.mutable_routing() = routing;

  v1::DiscoverResponse copy;
  // The routing rule is also carried through a full serialise and parse of the outer
  // DiscoverResponse. Comparing its re-serialised bytes with the original ones shows that no
  // unknown field was dropped on the way.
  ASSERT_TRUE(copy.ParseFromString(response.SerializeAsString()));
  EXPECT_EQ(copy.routing().SerializeAsString(), rule_bytes);
}

// Looks each field up by its declared proto name in the generated descriptor pool and checks its
// number. A renumbered or renamed field fails here. Declared names such as "configFile" and
// "Filter" are matched as written, not by their JSON names.
TEST(WireSchema, FieldNumbersTheServerDependsOn) {
  // message, field, number
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"v1.ClientConfigFileInfo", "file_name", 3},
      {"v1.ClientConfigFileInfo", "public_key", 9},
      {"v1.ClientConfigFileInfo", "client_type", 12},
      {"v1.ClientConfigFileInfo", "persistent", 14},
      {"v1.ClientWatchConfigFileRequest", "watch_files", 3},
      {"v1.ConfigClientResponse", "configFile", 3},
      {"v1.ConfigFileGroupRequest", "client_labels", 12},
      {"v1.ConfigFileGroupRequest", "client_type", 13},
      {"v1.ConfigFileRelease", "persistent", 22},
      {"v1.DiscoverRequest", "Filter", 30},
      {"v1.DiscoverResponse", "aliasFor", 21},
      {"v1.DiscoverResponse", "blockAllowListRule", 26},
      {"v1.Response", "serviceContract", 30},
  };
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const auto& [message, field, number] : cases) {
    SCOPED_TRACE(message + "." + field);
    // Message names are full names, so the "v1" package prefix is required.
    const pb::Descriptor* descriptor = pool->FindMessageTypeByName(message);
    ASSERT_NE(descriptor, nullptr);
    const pb::FieldDescriptor* fd = descriptor->FindFieldByName(field);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), number);
  }

  // The Code values are compared by name and number because the test above reads the response code
  // as a plain number.
  const pb::EnumDescriptor* code = v1::Code_descriptor();
  for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{{"Unknown", 0},
                                                                            {"ExecuteSuccess", 200000},
                                                                            {"DataNoChange", 200001},
                                                                            {"NotFoundResource", 400202},
                                                                            {"CMDBNotFindHost", 404001},
                                                                            {"ExecuteException", 500000}}) {
    const pb::EnumValueDescriptor* v = code->FindValueByName(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->number(), value) << name;
  }
}

// For every listed method, the path gRPC uses on the wire ("/" + full service name + "/" + method)
// is rebuilt from the descriptors and compared with the expected text. Both streaming flags must
// equal `stream`, so a method that streams in one direction only fails either way.
TEST(WireSchema, MethodPathsAndStreaming) {
  struct Method {
    const pb::ServiceDescriptor* service;
    std::string name;
    std::string path;
    bool stream;  // bidirectional when true, unary otherwise
  };
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::ServiceDescriptor* config = pool->FindServiceByName(v1::CorvaneConfigGRPC::service_full_name());
  const pb::ServiceDescriptor* discovery = pool->FindServiceByName(v1::CorvaneGRPC::service_full_name());
  ASSERT_NE(config, nullptr);
  ASSERT_NE(discovery, nullptr);
  const std::vector<Method> methods = {
      {config, "GetConfigFile", "/v1.CorvaneConfigGRPC/GetConfigFile", false},
      {config, "CreateConfigFile", "/v1.CorvaneConfigGRPC/CreateConfigFile", false},
      {config, "UpdateConfigFile", "/v1.CorvaneConfigGRPC/UpdateConfigFile", false},
      {config, "PublishConfigFile", "/v1.CorvaneConfigGRPC/PublishConfigFile", false},
      {config, "UpsertAndPublishConfigFile", "/v1.CorvaneConfigGRPC/UpsertAndPublishConfigFile", false},
      {config, "WatchConfigFiles", "/v1.CorvaneConfigGRPC/WatchConfigFiles", false},
      {config, "GetConfigFileMetadataList", "/v1.CorvaneConfigGRPC/GetConfigFileMetadataList", false},
      {config, "Discover", "/v1.CorvaneConfigGRPC/Discover", true},
      {discovery, "ReportClient", "/v1.CorvaneGRPC/ReportClient", false},
      {discovery, "RegisterInstance", "/v1.CorvaneGRPC/RegisterInstance", false},
      {discovery, "DeregisterInstance", "/v1.CorvaneGRPC/DeregisterInstance", false},
      {discovery, "Heartbeat", "/v1.CorvaneGRPC/Heartbeat", false},
      {discovery, "Discover", "/v1.CorvaneGRPC/Discover", true},
  };
  for (const Method& m : methods) {
    SCOPED_TRACE(m.path);
    const pb::MethodDescriptor* md = m.service->FindMethodByName(m.name);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ("/" + md->service()->full_name() + "/" + md->name(), m.path);
    EXPECT_EQ(md->client_streaming(), m.stream);
    EXPECT_EQ(md->server_streaming(), m.stream);
  }
  // With the lists above, these counts make sure each service has no method beyond the ones
  // checked.
  EXPECT_EQ(config->method_count(), 8);
  EXPECT_EQ(discovery->method_count(), 5);
}

}  // namespace
}  // namespace corvane
