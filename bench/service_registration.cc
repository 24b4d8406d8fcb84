// service_registration: instances per second registered, heartbeated and
// discovered through the consumer and provider APIs.
//
// Runs the development centre in-process, registers N instances of one
// service from a provider context (one unary call each, with a TTL so that
// the library heartbeats them: first one call at a time, then the same count
// again with 16 calls in flight), sends one explicit heartbeat per instance,
// then times how long a fresh consumer context takes to see all of them, and
// how long a change (one more instance) takes to reach it.
//
// Beside the library's figures it prints a floor: the same registrations as
// bare RegisterInstance calls on one gRPC channel (one at a time, then 16 in
// flight, in another service), so what the centre costs and what the
// library's call path adds can be told apart. Each registration figure
// also gives the CPU time and the context switches per call of this whole
// process (centre and client together), which a busy machine disturbs less
// than the rate.
//
//   service_registration [instances]     # default 1000
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/consumer.h"
#include "corvane/provider.h"
#include "grpcapi.grpc.pb.h"
#include "scratch_centre.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kInFlight = 16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time and context switches of the whole process since it was made.
class Cost {
 public:
  Cost() : start_(Now()) {}
  // "N us CPU, M switches per call".
  std::string PerCall(int calls) const {
    const Usage now = Now();
    char text[96];
    std::snprintf(text, sizeof text, "%.0f us CPU, %.1f context switches per call",
                  (now.cpu_us - start_.cpu_us) / calls, static_cast<double>(now.switches - start_.switches) / calls);
    return text;
  }

 private:
  struct Usage {
    double cpu_us;
    long switches;
  };
  static Usage Now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(usage.ru_utime) + us(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
  }
  Usage start_;
};

// Refreshes every 200 ms, so a new instance reaches the consumer quickly.
std::shared_ptr<corvane::ConfigurationImpl> Config(const corvane::bench::ScratchCentre& centre,
                                                   const std::string& backup) {
  auto config = centre.ClientConfig(backup);
  config->GetConsumer().GetLocalCache().SetServiceRefreshInterval(200ms);
  return config;
}

corvane::InstanceRegisterRequest Instance(int i) {
  return corvane::InstanceRegisterRequest{.Service = "bench",
                                          .Namespace = "Bench",
                                          .Host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                          .Port = 8000 + i % 1000,
                                          .TTL = 5};
}

// The floor: `count` bare registrations in service "floor", `in_flight` callers
// on one channel; instances per second (0 when a call failed) and the cost per call.
std::pair<double, std::string> BareRegistrations(const std::string& address, int count, int in_flight, int offset) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  // Connected before the clock starts.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) return {0, ""};
  auto stub = v1::CorvaneGRPC::NewStub(channel);
  std::atomic<int> next{offset};
  std::atomic<bool> failed{false};
  auto call = [&] {
    for (int i = next++; i < offset + count && !failed; i = next++) {
      v1::Instance instance;
      instance.mutable_namespace_()->set_value("Bench");
      instance.mutable_service()->set_value("floor");
      instance.mutable_host()->set_value("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
      instance.mutable_port()->set_value(static_cast<std::uint32_t>(8000 + i % 1000));
      instance.mutable_health_check()->set_type(v1::HealthCheck::HEARTBEAT);
      instance.mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(5);
      grpc::ClientContext context;
      context.AddMetadata("x-corvane-token", "");
      v1::Response response;
      if (!stub->RegisterInstance(&context, instance, &response).ok() || response.code().value() != 200000) {
        failed = true;
      }
    }
  };
  const auto start = Clock::now();
  const Cost cost;
  std::vector<std::thread> callers;
  for (int t = 0; t < in_flight; ++t) callers.emplace_back(call);
  for (auto& caller : callers) caller.join();
  const double took = Seconds(Clock::now() - start);
  return {failed ? 0 : count / took, cost.PerCall(count)};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  auto centre = corvane::bench::ScratchCentre::Start("service-registration");
  if (!centre) return 1;

  const std::string address = centre->ClientConfig("backup-f")->GetGlobal().GetServerConnector().GetAddresses()[0];
  const auto [floor_serial, serial_cost] = BareRegistrations(address, count, 1, 0);
  const auto [floor_parallel, parallel_cost] = BareRegistrations(address, count, kInFlight, count);
  if (floor_serial == 0 || floor_parallel == 0) {
    std::fprintf(stderr, "a bare registration failed\n");
    return 1;
  }
  std::printf("floor (bare calls on one channel): %.0f instances/s one at a time (%s)\n", floor_serial,
              serial_cost.c_str());
  std::printf("floor (bare calls on one channel): %.0f instances/s with %d in flight (%s)\n", floor_parallel, kInFlight,
              parallel_cost.c_str());

  auto provider = corvane::NewProviderAPIByConfig(Config(*centre, "backup-p"));
  if (!provider.ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.error()->Error().c_str());
    return 1;
  }
  auto start = Clock::now();
  Cost cost;
  for (int i = 0; i < count; ++i) {
    if (auto st = (*provider)->Register(Instance(i)); !st.ok()) {
      std::fprintf(stderr, "register %d: %s\n", i, st.error()->Error().c_str());
      return 1;
    }
  }
  const double registered = Seconds(Clock::now() - start);
  std::printf("registered %d instances one at a time in %.3f s: %.0f instances/s (%s)\n", count, registered,
              count / registered, cost.PerCall(count).c_str());

  // The same count again at new addresses, 16 calls in flight.
  start = Clock::now();
  cost = Cost();
  std::atomic<int> next{count};
  std::atomic<bool> failed{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kInFlight; ++t) {
    callers.emplace_back([&] {
      for (int i = next++; i < 2 * count && !failed; i = next++) {
        if (auto st = (*provider)->Register(Instance(i)); !st.ok()) {
          std::fprintf(stderr, "register %d: %s\n", i, st.error()->Error().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  if (failed) return 1;
  const double parallel = Seconds(Clock::now() - start);
  std::printf("registered %d instances with %d in flight in %.3f s: %.0f instances/s (%s)\n", count, kInFlight,
              parallel, count / parallel, cost.PerCall(count).c_str());

  start = Clock::now();
  for (int i = 0; i < 2 * count; ++i) {
    const auto r = Instance(i);
    if (auto st =
            (*provider)->Heartbeat({.Service = r.Service, .Namespace = r.Namespace, .Host = r.Host, .Port = r.Port});
        !st.ok()) {
      std::fprintf(stderr, "heartbeat %d: %s\n", i, st.error()->Error().c_str());
      return 1;
    }
  }
  const double beaten = Seconds(Clock::now() - start);
  std::printf("heartbeats: %d in %.3f s: %.0f heartbeats/s\n", 2 * count, beaten, 2 * count / beaten);

  start = Clock::now();
  auto consumer = corvane::NewConsumerAPIByConfig(Config(*centre, "backup-c"));
  if (!consumer.ok()) {
    std::fprintf(stderr, "consumer: %s\n", consumer.error()->Error().c_str());
    return 1;
  }
  std::size_t seen = 0;
  while (Clock::now() - start < 60s) {
    auto all = (*consumer)->GetAllInstances({.Service = "bench", .Namespace = "Bench"});
    if (all.ok() && (seen = all->Instances.size()) == static_cast<std::size_t>(2 * count)) break;
  }
  const double discovered = Seconds(Clock::now() - start);
  std::printf("discovered %zu instances in %.3f s (context start included): %.0f instances/s\n", seen, discovered,
              seen / discovered);

  // One more instance: how long until the consumer's registry holds it (refresh every 200 ms).
  start = Clock::now();
  (void)(*provider)->Register(Instance(2 * count));
  while (Clock::now() - start < 60s) {
    auto all = (*consumer)->GetAllInstances({.Service = "bench", .Namespace = "Bench"});
    if (all.ok() && all->Instances.size() == static_cast<std::size_t>(2 * count) + 1) break;
    std::this_thread::sleep_for(5ms);
  }
  std::printf("a new instance reached the consumer after %.0f ms\n", Seconds(Clock::now() - start) * 1000);

  (*consumer)->SDKContext()->Destroy();
  (*provider)->SDKContext()->Destroy();
  centre->Remove();
  return 0;
}
