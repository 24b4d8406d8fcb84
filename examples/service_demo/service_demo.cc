// service_demo: a provider and a consumer of one service, through the
// library's provider and consumer APIs, against corvane-devcentre.
//
//   service_demo provide <discovery address> <port>
//       registers 127.0.0.1:<port> as Demo/greeter with a TTL of 5 s, keeps it
//       alive with heartbeats, and deregisters it on Ctrl-C.
//   service_demo consume <discovery address> <metrics port>
//       finds one greeter instance, reports a call result to it every second
//       (every fifth one a failure), watches the service's instances and
//       serves the upstream_rq_* series on http://127.0.0.1:<metrics port>/metrics
//       until Ctrl-C.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/consumer.h"
#include "corvane/provider.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kNamespace = "Demo";
constexpr const char* kService = "greeter";

// Set only by OnSignal and polled by both run loops, so a signal ends whichever mode is running.
std::atomic<bool> stopping{false};

void OnSignal(int) { stopping = true; }

// Both modes build their client from this. The provider passes "-1" as the metrics port, while the
// consumer passes the port from its command line.
std::shared_ptr<corvane::ConfigurationImpl> Config(const std::string& discovery, const std::string& metrics_port) {
  corvane::RegisterBuiltinPlugins();
  auto config = std::make_shared<corvane::ConfigurationImpl>();
  config->Init();
  // The single discovery address from the command line becomes the connector's whole address list.
  config->GetGlobal().GetServerConnector().SetAddresses({discovery});
  YAML::Node prometheus;
  prometheus["metricHost"] = "127.0.0.1";
  prometheus["metricPort"] = metrics_port;  // "-1": no listener
  // The YAML node becomes the stat reporter's configuration for the plugin named "prometheus".
  config->GetGlobal().GetStatReporter().GetPlugin().SetPluginConfigMap("prometheus", prometheus);
  return config;
}

// Registers the instance, then polls the stop flag every 100 ms until a signal arrives, then
// deregisters and destroys the SDK context. It returns 1 when the client cannot start or
// registration fails; otherwise the exit code follows the deregistration result.
int Provide(const std::string& discovery, int port) {
  auto provider = corvane::NewProviderAPIByConfig(Config(discovery, "-1"));
  if (!provider.ok()) {
    std::fprintf(stderr, "cannot start the client: %s\n", provider.error()->Error().c_str());
    return 1;
  }
  auto registered = (*provider)->Register(
      {.Service = kService, .Namespace = kNamespace, .Host = "127.0.0.1", .Port = port, .TTL = 5});
  if (!registered.ok()) {
    std::fprintf(stderr, "register failed: %s\n", registered.error()->Error().c_str());
    return 1;
  }
  std::printf("registered 127.0.0.1:%d as %s/%s, id %s; heartbeats every 5 s until Ctrl-C\n", port, kNamespace,
              kService, registered->InstanceID.c_str());
  std::fflush(stdout);
  while (!stopping) std::this_thread::sleep_for(100ms);
  // Deregistration names the same namespace, service, host and port as the registration, without
  // the TTL.
  auto gone =
      (*provider)->Deregister({.Service = kService, .Namespace = kNamespace, .Host = "127.0.0.1", .Port = port});
  std::printf("deregistered: %s\n", gone.ok() ? "ok" : gone.error()->Error().c_str());
  (*provider)->SDKContext()->Destroy();
  return gone.ok() ? 0 : 1;
}

// Sets up a watch, then makes one pass per second until a signal arrives. Each pass picks an
// instance and reports a simulated call to it. The consumer always exits with 0 once it has
// started.
int Consume(const std::string& discovery, const std::string& metrics_port) {
  auto consumer = corvane::NewConsumerAPIByConfig(Config(discovery, metrics_port));
  if (!consumer.ok()) {
    std::fprintf(stderr, "cannot start the client: %s\n", consumer.error()->Error().c_str());
    return 1;
  }
  auto watch = (*consumer)->WatchAllInstances({.Namespace = kNamespace,
                                               .Service = kService,
                                               .Mode = corvane::WatchModeNotify,
                                               .Listener = [](const corvane::InstancesResult& now) {
                                                 std::printf("watch: %s/%s has %zu instance(s) now\n", kNamespace,
                                                             kService, now.Instances.size());
                                                 std::fflush(stdout);
                                               }});
  // A failed watch is printed but not fatal; the call loop still runs.
  if (!watch.ok()) std::fprintf(stderr, "watch failed: %s\n", watch.error()->Error().c_str());
  std::printf("metrics: http://127.0.0.1:%s/metrics (series appear after the first 30-second period)\n",
              metrics_port.c_str());
  // The call counter starts at 1, so the first failure is call 5.
  for (int call = 1; !stopping; ++call) {
    auto one = (*consumer)->GetOneInstance({.Service = kService, .Namespace = kNamespace});
    if (!one.ok()) {
      std::printf("no instance yet: %s\n", one.error()->Error().c_str());
    } else {
      // Calls 5, 10, 15 and so on are reported as "fail" with code 500; all others are reported as
      // "success" with code 0.
      const bool ok = call % 5 != 0;
      // The delay cycles through 5 to 24 ms: call 1 gives 6 ms, call 19 gives 24 ms and call 20
      // gives 5 ms.
      auto reported = (*consumer)->UpdateServiceCallResult({.CalledInstance = *one,
                                                            .Method = "/hello",
                                                            .RetStatus = ok ? "success" : "fail",
                                                            .RetCode = ok ? 0 : 500,
                                                            .Delay = std::chrono::milliseconds(5 + call % 20)});
      // A failed report only adds "(not reported)" to the line; the loop goes on.
      std::printf("call %d to %s:%u: %s%s\n", call, (*one)->GetHost().c_str(), (*one)->GetPort(),
                  ok ? "success" : "fail", reported.ok() ? "" : " (not reported)");
    }
    std::fflush(stdout);
    // The one-second pause is cut into ten 100 ms sleeps, so Ctrl-C ends the loop within about 100
    // ms.
    for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(100ms);
  }
  // The watch is cancelled only if it was set up, and before the context is destroyed.
  if (watch.ok()) watch->CancelWatch();
  (*consumer)->SDKContext()->Destroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // With no arguments the mode is empty and falls through to the usage text.
  const std::string mode = argc > 1 ? argv[1] : "";
  // std::atoi turns a port that is not a number into 0.
  if (mode == "provide" && argc == 4) return Provide(argv[2], std::atoi(argv[3]));
  if (mode == "consume" && argc == 4) return Consume(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: service_demo provide <discovery address> <port>\n"
               "       service_demo consume <discovery address> <metrics port>\n");
  // Exit code 2 marks wrong usage, apart from the 1 returned on runtime failures.
  return 2;
}
