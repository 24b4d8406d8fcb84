/*
 * Starts and stops the whole centre: Start checks the options, builds every part, starts them, and
 * binds the event gateway and the two gRPC servers. Parts owns every component; its fields are
 * built in declaration order because later ones take references to earlier ones, and the
 * unique_ptr fields are filled by Start once their dependencies run. Stop runs once, from an
 * explicit call or the destructor, and winds the parts down in an order that keeps callbacks from
 * reaching destroyed objects. Any failure during Start returns early, and the centre's destructor
 * then stops whatever had started.
 */
#include "devcentre/devcentre.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <mutex>

#include "common/executor.h"
#include "common/file_io.h"
#include "devcentre/config_service.h"
#include "devcentre/dir_watcher.h"
#include "devcentre/discovery_service.h"
#include "devcentre/event_gateway.h"
#include "devcentre/service_catalog.h"
#include "devcentre/store.h"
#include "devcentre/watch_hub.h"

namespace corvane::devcentre {
namespace {

// Matches the largest answer the client accepts; creates with big content must fit.
constexpr int kMaxMessageBytes = 50 * 1024 * 1024;
// Streams and calls still open at shutdown are cancelled after this grace.
constexpr std::chrono::milliseconds kShutdownGrace{500};

// A colon marks an IPv6 host, which needs brackets before the port: "::1", 8093 gives
// "[::1]:8093".
std::string HostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Clients cannot dial a wildcard address; they are on this machine, so loopback reaches us.
std::string AdvertisedHost(const std::string& host) {
  // An empty host is treated like 0.0.0.0.
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::" || host == "[::]") return "::1";
  return host;
}

// No TLS option at all gives plaintext. A client CA without a certificate and key fails at the
// next check, as does a certificate without its key.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const DevCentreOptions& options) {
  if (options.tls_cert.empty() && options.tls_key.empty() && options.tls_client_ca.empty()) {
    return grpc::InsecureServerCredentials();
  }
  if (options.tls_cert.empty() || options.tls_key.empty()) {
    return Fail("TLS needs both a certificate and its key (--tls-cert, --tls-key)");
  }
  grpc::SslServerCredentialsOptions ssl;
  auto cert = ReadWholeFile(options.tls_cert);
  if (!cert.ok()) return Fail(Error("TLS certificate: " + cert.error().message()));
  auto key = ReadWholeFile(options.tls_key);
  if (!key.ok()) return Fail(Error("TLS key: " + key.error().message()));
  // The pair lists the private key first, then the certificate chain.
  ssl.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  if (!options.tls_client_ca.empty()) {
    auto ca = ReadWholeFile(options.tls_client_ca);
    if (!ca.ok()) return Fail(Error("TLS client CA: " + ca.error().message()));
    ssl.pem_root_certs = std::move(*ca);
    // A client with no certificate, or one not signed by this CA, fails the handshake.
    ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(ssl);
}

// `bound` receives the port actually bound; with port 0 that is the port the system picked.
Result<std::unique_ptr<grpc::Server>> StartGrpc(const std::string& host, int port,
                                                const std::shared_ptr<grpc::ServerCredentials>& credentials,
                                                grpc::Service& service, int& bound) {
  grpc::ServerBuilder builder;
  // Without this a second centre on the same port would share it silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.AddListeningPort(HostPort(host, port), credentials, &bound);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  // BuildAndStart can return a server yet bind nothing, which leaves `bound` at 0.
  if (!server || bound == 0) return Fail(fmt::format("cannot listen on {}", HostPort(host, port)));
  return server;
}

}  // namespace

// Fields are constructed top to bottom and destroyed in reverse, so log outlives hub, store,
// watcher and gateway, which hold it by reference.
struct DevCentre::Parts {
  explicit Parts(const DevCentreOptions& o)
      : options(o),
        log(o.log_sink),
        hub(o.hold, o.max_watches),
        store(o.root, hub, log, o.first_version),
        watcher(store, o.rescan, log),
        gateway(log, o.token) {}

  // A copy, so the address getters need nothing from the caller after Start returns.
  DevCentreOptions options;
  Log log;
  WatchHub hub;
  Store store;
  DirWatcher watcher;
  EventGateway gateway;
  std::unique_ptr<ConfigService> config_service;
  std::unique_ptr<ServiceCatalog> catalog;
  std::unique_ptr<Registrations> registrations;
  std::unique_ptr<TaskGroup> expiry;
  std::unique_ptr<DiscoveryService> discovery_service;
  std::unique_ptr<grpc::Server> config_server;
  std::unique_ptr<grpc::Server> discovery_server;
  // Stay 0 until their listener is bound.
  int config_port = 0;
  int discovery_port = 0;
  int event_port = 0;
  // Lets the explicit Stop and the destructor both call Stop while the teardown runs once.
  std::once_flag stopped;
};

DevCentre::DevCentre(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Also covers a centre abandoned halfway through Start.
DevCentre::~DevCentre() { Stop(); }

Result<std::unique_ptr<DevCentre>> DevCentre::Start(const DevCentreOptions& options) {
  struct stat st {};
  // stat must succeed and report a directory, so a plain file as root is refused too.
  if (options.root.empty() || ::stat(options.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("root {} is not a directory", options.root.empty() ? "(empty)" : options.root));
  }
  if (options.hold <= std::chrono::nanoseconds::zero()) return Fail("the hold time must be positive");
  auto credentials = ServerCredentials(options);
  if (!credentials.ok()) return Fail(credentials.error());
  if (options.expiry_check <= std::chrono::nanoseconds::zero()) return Fail("the expiry check period must be positive");
  // Zero bounds would refuse every watch or registration.
  if (options.max_watches == 0 || options.max_registrations == 0) return Fail("the bounds must be positive");

  // From here on the destructor stops whatever has started.
  std::unique_ptr<DevCentre> centre(new DevCentre(std::make_unique<Parts>(options)));
  Parts& p = *centre->parts_;
  p.log.Info("serving {}", options.root);
  // Loaded before the watcher's Start, whose initial scan is the store's first.
  p.store.LoadState();
  if (auto started = p.hub.Start(); !started.ok()) return Fail(started.error());
  if (auto started = p.watcher.Start(); !started.ok()) return Fail(started.error());
  p.store.SaveInBackground();

  // Started before discovery because the port it binds, possibly one picked from 0, is the one
  // discovery advertises.
  auto event_port = p.gateway.Start(options.host, options.event_port);
  if (!event_port.ok()) return Fail(event_port.error());
  p.event_port = *event_port;

  p.config_service = std::make_unique<ConfigService>(p.store, p.hub, options.token, p.log);
  auto config = StartGrpc(options.host, options.config_port, *credentials, *p.config_service, p.config_port);
  if (!config.ok()) return Fail(Error("configuration service: " + config.error().message()));
  p.config_server = std::move(config).value();

  // With advertised_event_port 9000 and a gateway bound to 8090, discovery names 9000; with 0 it
  // names 8090.
  const int advertised_event_port = options.advertised_event_port > 0 ? options.advertised_event_port : p.event_port;
  p.catalog =
      std::make_unique<ServiceCatalog>(options.root, AdvertisedHost(options.host), advertised_event_port, p.log);
  // Read once here so discovery has services before any scan hook fires.
  p.catalog->Reload();
  // Every scan of the tree (an edit, a rescan) reads the declared services again.
  p.store.SetScanHook([catalog = p.catalog.get()] { catalog->Reload(); });
  p.registrations = std::make_unique<Registrations>(p.log, options.max_registrations);
  p.catalog->SetRegistrations(p.registrations.get());
  p.expiry = std::make_unique<TaskGroup>();
  // The task returns the same period each run, so expiry repeats until expiry->Close in Stop.
  p.expiry->Repeat(options.expiry_check, [registrations = p.registrations.get(), every = options.expiry_check] {
    (void)registrations->Expire(std::chrono::steady_clock::now());
    return std::optional<TaskGroup::Duration>(every);
  });
  p.discovery_service =
      std::make_unique<DiscoveryService>(DiscoverySettings{options.token, options.region, options.zone, options.campus},
                                         *p.catalog, *p.registrations, p.log);
  auto discovery =
      StartGrpc(options.host, options.discovery_port, *credentials, *p.discovery_service, p.discovery_port);
  if (!discovery.ok()) return Fail(Error("discovery service: " + discovery.error().message()));
  p.discovery_server = std::move(discovery).value();

  p.log.Info("configuration service on {}, discovery on {}, event gateway on {}{}{}", centre->config_address(),
             centre->discovery_address(), centre->event_address(),
             options.token.empty() ? "" : " (access token required)",
             options.tls_cert.empty()        ? ""
             : options.tls_client_ca.empty() ? " over TLS"
                                             : " over TLS with client certificates");
  return centre;
}

void DevCentre::Stop() {
  std::call_once(parts_->stopped, [&] {
    Parts& p = *parts_;
    // Waiting watches first: they are answered "no change" so the shutdown
    // below does not wait out their hold time.
    p.hub.Close();
    // One absolute deadline for both servers, so the two shutdowns together wait at most about 500
    // ms.
    const auto deadline = std::chrono::system_clock::now() + kShutdownGrace;
    if (p.config_server) p.config_server->Shutdown(deadline);
    if (p.discovery_server) p.discovery_server->Shutdown(deadline);
    p.gateway.Stop();
    if (p.expiry) p.expiry->Close();
    // Stopped before the flush, so its scans cannot change the store after the state is written.
    p.watcher.Stop();
    p.store.Flush();
    // The hook holds a raw catalog pointer, and catalog is destroyed before store.
    p.store.SetScanHook({});
    p.log.Info("stopped");
  });
}

int DevCentre::config_port() const { return parts_->config_port; }
int DevCentre::discovery_port() const { return parts_->discovery_port; }
int DevCentre::event_port() const { return parts_->event_port; }
// Addresses use the configured host, not the advertised one, so a wildcard host is shown as bound.
std::string DevCentre::config_address() const { return HostPort(parts_->options.host, parts_->config_port); }
std::string DevCentre::discovery_address() const { return HostPort(parts_->options.host, parts_->discovery_port); }
std::string DevCentre::event_address() const { return HostPort(parts_->options.host, parts_->event_port); }

}  // namespace corvane::devcentre
