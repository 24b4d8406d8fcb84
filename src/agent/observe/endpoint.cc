/*
 * Serves the agent's operator pages over HTTP from one listener thread. Start binds the address,
 * starts the listener and then the centre probe. The three handlers call MetricsPage, HealthNow
 * and StatusPage, which read the shared MirrorState and the probe. SetClients may run from another
 * thread, so clients_ is copied under mu_ before rendering. Stop shuts the server, joins the
 * thread, then stops the probe.
 */
#include "agent/observe/endpoint.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include "agent/model/host_port.h"
#include "common/thread_start.h"

namespace corvane::agent::observe {
namespace {

// Content type of the Prometheus text exposition format.
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

Endpoint::Endpoint(const subscribe::MirrorState& state, EndpointOptions options)
    : state_(state), options_(std::move(options)) {}

Endpoint::~Endpoint() { Stop(); }

Result<std::string> Endpoint::Start(const std::string& address, const std::vector<std::string>& centre_addresses) {
  const auto where = model::HostPort::Parse(address);
  if (!where || !where->Port) return Fail("metrics address " + address + " is not host:port");
  auto server = std::make_unique<httplib::Server>();
  // One request at a time is plenty for scrapes and status; no pool of idle threads.
  server->new_task_queue = [] { return new httplib::ThreadPool(1); };
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsPage(), kExpositionType);
  });
  server->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    const Health health = HealthNow();
    res.status = health.ok ? 200 : 503;
    res.set_content(health.ok ? "ok\n" : health.reason + "\n", "text/plain; charset=utf-8");
  });
  server->Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusPage(), "application/json");
  });
  int port = static_cast<int>(*where->Port);
  // Port 0 lets the server pick a free port, which is kept for the answer; a result of 0 or less
  // is treated as failure.
  if (port == 0) {
    port = server->bind_to_any_port(where->Host);
  } else if (!server->bind_to_port(where->Host, port)) {
    port = -1;
  }
  // errno from the failed bind gives the reason.
  if (port <= 0) return Fail("cannot listen on " + address + ": " + std::strerror(errno));
  // The thread gets a raw pointer while server_ keeps ownership; Stop joins the thread before the
  // server can be destroyed.
  auto thread = TryStartThread({}, [raw = server.get()] { raw->listen_after_bind(); });
  if (!thread.ok()) return Fail("cannot start the metrics listener: " + thread.error().message());
  server_ = std::move(server);
  thread_ = std::move(*thread);
  // An earlier failure returns before this line, leaving probe_ null, and the pages then report
  // the centre as unknown.
  probe_ = std::make_unique<CentreProbe>(centre_addresses, options_.probe);
  probe_->Start();
  return where->WithPort(static_cast<unsigned>(port)).Text();
}

void Endpoint::Stop() {
  // Stopping the server makes listen_after_bind return, so the join below can finish.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (probe_) probe_->Stop();
}

void Endpoint::SetClients(std::vector<StatMetricsSource> clients) {
  MutexLock lock(mu_);
  clients_ = std::move(clients);
}

std::string Endpoint::MetricsPage() const {
  std::vector<StatMetricsSource> clients;
  {
    MutexLock lock(mu_);
    clients = clients_;
  }
  return RenderAgentMetrics(state_, probe_ ? probe_->Up() : std::nullopt, options_.build) + RenderStatMetrics(clients);
}

Health Endpoint::HealthNow() const {
  return CheckHealth(state_.Files(), probe_ ? probe_->Up() : std::nullopt,
                     probe_ ? probe_->DownFor() : std::chrono::steady_clock::duration{}, options_.centre_grace);
}

std::string Endpoint::StatusPage() const { return StatusJson(state_.Files(), HealthNow()); }

}  // namespace corvane::agent::observe
