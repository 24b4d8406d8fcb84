// A discovery server for tests: a real gRPC server of v1.CorvaneGRPC on
// 127.0.0.1 with an ephemeral port.
//
// By default its Discover stream answers INSTANCE requests from a small store
// (DataNoChange when the client already holds the stored revision,
// NotFoundResource for unknown services) and every other kind with an empty
// success. A script can replace the answer per request: answer something else
// (a wrong key, an error code), answer late, stay silent, or end the stream.
// Unary methods answer success. Streams and requests are recorded.
//
//   FakeDiscoveryServer server;
//   server.SetInstances("Corvane", "gw", "rev-1", {FakeDiscoveryServer::MakeInstance("i1", "10.0.0.1", 80)});
//   server.OnDiscover([](const v1::DiscoverRequest& request) {
//     return FakeDiscoveryServer::Reply{.kind = FakeDiscoveryServer::Reply::kSilent};
//   });
//   ...
//   EXPECT_EQ(server.StreamsOpened(), 1);
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "request.pb.h"
#include "response.pb.h"
#include "service.pb.h"

namespace corvane::testing {

class FakeDiscoveryServer {
 public:
  struct Reply {
    enum Kind { kAnswer, kSilent, kDrop } kind = kAnswer;
    std::optional<v1::DiscoverResponse> response;  // kAnswer without one: the default answer
    std::chrono::milliseconds delay{0};
  };
  using DiscoverScript = std::function<Reply(const v1::DiscoverRequest&)>;

  struct RecordedRequest {
    int stream = 0;  // 1 for the first stream opened, ...
    v1::DiscoverRequest request;
  };

  FakeDiscoveryServer();  // serving when constructed
  ~FakeDiscoveryServer();
  FakeDiscoveryServer(const FakeDiscoveryServer&) = delete;
  FakeDiscoveryServer& operator=(const FakeDiscoveryServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetInstances(const std::string& ns, const std::string& service, const std::string& revision,
                    std::vector<v1::Instance> instances);
  void RemoveService(const std::string& ns, const std::string& service);
  // An empty script restores the default answers.
  void OnDiscover(DiscoverScript script);

  // The default answer to a request.
  v1::DiscoverResponse DefaultAnswer(const v1::DiscoverRequest& request) const;

  int StreamsOpened() const;
  int OpenStreams() const;
  std::vector<RecordedRequest> Requests() const;
  std::map<std::string, std::string> LastStreamMetadata() const;
  struct UnaryCall {
    std::string method;
    std::map<std::string, std::string> metadata;
    v1::Instance request;  // empty for ReportClient
  };
  std::vector<UnaryCall> UnaryCalls() const;
  // Waits until `condition` (called under no lock) holds or `timeout` passes.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Ends every open stream with UNAVAILABLE.
  void DropStreams();
  // Stop ends open streams and closes the port; Restart serves again on the same port.
  void Stop();
  bool Restart();

  static v1::Instance MakeInstance(const std::string& id, const std::string& host, std::uint32_t port,
                                   std::uint32_t weight = 100);

 private:
  class Service;
  using Key = std::tuple<std::string, std::string>;
  struct Stored {
    std::string revision;
    std::vector<v1::Instance> instances;
  };

  bool Start();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Stored> store_;
  DiscoverScript script_;
  int streams_opened_ = 0;
  std::set<grpc::ServerContext*> open_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::string> last_metadata_;
  std::vector<UnaryCall> unary_calls_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace corvane::testing
