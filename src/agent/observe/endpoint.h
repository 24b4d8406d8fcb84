// The agent's one HTTP address for operators: /metrics (the agent's series and
// the client library's families of its client contexts), /healthz (200, or 503
// with the reason) and /status (every mirrored file as JSON). Any other path is
// 404. It binds only where the settings say: 127.0.0.1 unless an address is set.
//
//   Endpoint endpoint(state, {.build = {"1.0", "abc"}});
//   auto bound = endpoint.Start("127.0.0.1:9853", config_addresses);   // "127.0.0.1:9853", or why not
//   endpoint.SetClients({{"files", files_context}, {"groups", groups_context}});
//   endpoint.Stop();
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/observe/agent_report.h"
#include "agent/observe/centre_probe.h"
#include "agent/subscribe/mirror_state.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/stat_metrics.h"

namespace httplib {
class Server;
}

namespace corvane::agent::observe {

// The centre may be away this long before /healthz says so.
inline constexpr std::chrono::seconds kDefaultCentreGrace{60};

struct EndpointOptions {
  BuildInfo build;
  std::chrono::steady_clock::duration centre_grace = kDefaultCentreGrace;
  CentreProbeOptions probe = {};
};

class Endpoint {
 public:
  Endpoint(const subscribe::MirrorState& state, EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Listens on `address` (host:port; port 0 picks a free one) and starts probing
  // the centre at `centre_addresses`. Returns the address bound ("host:port").
  Result<std::string> Start(const std::string& address, const std::vector<std::string>& centre_addresses);
  // Nothing is served once this returns; idempotent.
  void Stop();

  // The client contexts whose statistics /metrics shows from now on.
  void SetClients(std::vector<StatMetricsSource> clients) EXCLUDES(mu_);

  // What the three pages answer (the listener calls these).
  [[nodiscard]] std::string MetricsPage() const EXCLUDES(mu_);
  [[nodiscard]] Health HealthNow() const;
  [[nodiscard]] std::string StatusPage() const;

 private:
  const subscribe::MirrorState& state_;
  const EndpointOptions options_;
  std::unique_ptr<CentreProbe> probe_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<StatMetricsSource> clients_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent::observe
