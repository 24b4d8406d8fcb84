// ServiceCatalog: the services the discovery side of the centre answers for.
//
// One service is built in: "corvane.pushgateway" in namespace "Corvane", whose
// one instance is this centre's own event gateway. Operators declare more in
// ROOT/.corvane-services.yaml, read again on every scan of the tree, so an
// edit is picked up like any other:
//
//   services:
//     - namespace: Production
//       name: orders
//       metadata: {team: shop}
//       instances:
//         - host: 10.0.0.5
//           port: 8080
//           weight: 100          # default 100
//           healthy: true        # default true
//           isolate: false       # default false
//           protocol: http
//           version: "1.4"
//           metadata: {env: prod}
//           location: {region: south, zone: sz, campus: sz-1}
//
// Instances that services register at run time (Registrations) are served
// beside the declared ones; a service that only registered instances is
// listed too.
//
// A file that cannot be read or parsed is reported and the last good
// declarations stay, so a typo never makes services disappear. Revisions are
// hashes of what a client receives, so they change only when data changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "devcentre/log.h"
#include "devcentre/registrations.h"
#include "request.pb.h"
#include "response.pb.h"

namespace corvane::devcentre {

inline constexpr std::string_view kServicesFileName = ".corvane-services.yaml";
inline constexpr const char* kGatewayNamespace = "Corvane";
inline constexpr const char* kGatewayService = "corvane.pushgateway";

class ServiceCatalog {
 public:
  // `gateway_host`:`gateway_port` is where clients reach the centre's event gateway.
  ServiceCatalog(std::string root, std::string gateway_host, int gateway_port, Log& log);

  // Reads the declarations file again; unchanged content changes nothing.
  void Reload();

  // The answer to one stream request (authorised already). A service's
  // instance answer is built once per change and shared by every client that
  // asks until the next one.
  std::shared_ptr<const v1::DiscoverResponse> Answer(const v1::DiscoverRequest& request) const;

  // Registered instances to serve as well; set once before serving.
  void SetRegistrations(const Registrations* registrations) { registrations_ = registrations; }

 private:
  using Key = std::pair<std::string, std::string>;  // namespace, name
  struct Entry {
    v1::Service service;             // name, namespace, metadata, revision
    v1::DiscoverResponse instances;  // the whole INSTANCE answer
  };
  // Entries never change once built; maps built from one another share them.
  using Services = std::map<Key, std::shared_ptr<const Entry>>;
  using Instances = google::protobuf::RepeatedPtrField<v1::Instance>;

  static void AddService(Services& services, v1::Service service, Instances instances);
  // The declared services with the registered instances added. Built again
  // only when either side changed, and then only for the services that did.
  std::shared_ptr<const Services> Current() const EXCLUDES(mu_, merged_mu_);

  const Registrations* registrations_ = nullptr;
  const std::string path_;
  const std::string gateway_host_;
  const int gateway_port_;
  Log& log_;
  Mutex reload_mu_;
  std::string last_text_ GUARDED_BY(reload_mu_);
  bool file_present_ GUARDED_BY(reload_mu_) = false;

  mutable Mutex mu_;
  std::shared_ptr<const Services> services_ GUARDED_BY(mu_);

  // The last merge and what it was made of.
  mutable Mutex merged_mu_;
  mutable std::shared_ptr<const Services> merged_ GUARDED_BY(merged_mu_);
  mutable std::shared_ptr<const Services> merged_declared_ GUARDED_BY(merged_mu_);
  mutable std::shared_ptr<const Registrations::Services> merged_registered_ GUARDED_BY(merged_mu_);
};

}  // namespace corvane::devcentre
