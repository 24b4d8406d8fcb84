// DevCentre: a configuration centre for one machine, serving a directory.
//
// Owns, and stops in this order: the configuration gRPC server, the discovery
// gRPC server, the event gateway, the directory watcher and the watch hub's
// timer. Tests run it in-process with port 0 everywhere:
//
//   DevCentreOptions options;
//   options.root = dir;
//   options.config_port = options.discovery_port = options.event_port = 0;
//   auto centre = DevCentre::Start(options);
//   if (!centre.ok()) ...;
//   int port = (*centre)->config_port();
//   (*centre)->Stop();   // also done by the destructor
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "corvane/base/result.h"
#include "devcentre/log.h"

namespace corvane::devcentre {

struct DevCentreOptions {
  std::string root;
  std::string host = "127.0.0.1";
  int config_port = 8093;
  int discovery_port = 8091;
  int event_port = 8090;
  // The gateway port discovery names, when another gateway stands in for ours
  // (tests of a failing gateway); 0: our own.
  int advertised_event_port = 0;
  std::string token;
  std::chrono::nanoseconds hold = std::chrono::seconds(30);
  // Safety-net rescan next to inotify; zero: inotify only.
  std::chrono::nanoseconds rescan = std::chrono::seconds(5);
  // Version of a file's first release; 0: the clock in milliseconds, so that
  // versions are not reused after the state file was lost.
  std::uint64_t first_version = 0;
  // How often registered instances whose heartbeats stopped are looked for.
  std::chrono::nanoseconds expiry_check = std::chrono::seconds(1);
  std::string region;
  std::string zone;
  std::string campus;
  Log::Sink log_sink;  // empty: standard error
  // PEM files; with a certificate and key both gRPC services speak TLS only,
  // and with a client CA they also require a client certificate signed by it.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  // Bounds on what clients can make the centre hold; past them it refuses and logs.
  std::size_t max_watches = 10000;
  std::size_t max_registrations = 100000;
};

class DevCentre {
 public:
  static Result<std::unique_ptr<DevCentre>> Start(const DevCentreOptions& options);
  ~DevCentre();
  DevCentre(const DevCentre&) = delete;
  DevCentre& operator=(const DevCentre&) = delete;

  int config_port() const;
  int discovery_port() const;
  int event_port() const;
  // "host:port" of each listener, IPv6 hosts in brackets.
  std::string config_address() const;
  std::string discovery_address() const;
  std::string event_address() const;

  // Answers every waiting watch, shuts the servers down and joins every thread.
  void Stop();

 private:
  struct Parts;
  explicit DevCentre(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace corvane::devcentre
