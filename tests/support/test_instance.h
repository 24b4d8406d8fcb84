// A service instance with only the fields the metrics label their series with.
#pragma once

#include <memory>
#include <string>

#include "corvane/instance.h"

namespace corvane::testing {

// Every getter except namespace, service, host, port and logic set returns a fixed value: weight
// 100, priority 0, empty strings and metadata, TTL 0, healthy, not isolated, health check off.
class TestInstance final : public Instance {
 public:
  // The strings are moved in, and logic_set defaults to empty, so an instance built without it
  // reports an empty logic set.
  TestInstance(std::string ns, std::string service, std::string host, std::uint32_t port, std::string logic_set = "")
      : ns_(std::move(ns)),
        service_(std::move(service)),
        host_(std::move(host)),
        port_(port),
        logic_set_(std::move(logic_set)) {}

  // Builds the instance in a shared_ptr and hands it back as InstancePtr for code that takes that
  // type.
  static InstancePtr Make(std::string ns, std::string service, std::string host, std::uint32_t port,
                          std::string logic_set = "") {
    return std::make_shared<TestInstance>(std::move(ns), std::move(service), std::move(host), port,
                                          std::move(logic_set));
  }

  // The id joins host and port, e.g. host "a" and port 80 give "a:80", so two instances with equal
  // host and port share an id whatever their namespace or service.
  std::string GetId() const override { return host_ + ":" + std::to_string(port_); }
  std::string GetHost() const override { return host_; }
  std::uint32_t GetPort() const override { return port_; }
  std::string GetNamespace() const override { return ns_; }
  std::string GetService() const override { return service_; }
  std::uint32_t GetWeight() const override { return 100; }
  std::uint32_t GetPriority() const override { return 0; }
  std::string GetProtocol() const override { return ""; }
  std::string GetVersion() const override { return ""; }
  std::string GetRevision() const override { return ""; }
  std::map<std::string, std::string> GetMetadata() const override { return {}; }
  std::string GetRegion() const override { return ""; }
  std::string GetZone() const override { return ""; }
  std::string GetCampus() const override { return ""; }
  std::string GetIDC() const override { return ""; }
  std::string GetLogicSet() const override { return logic_set_; }
  std::string GetVpcId() const override { return ""; }
  std::int64_t GetTtl() const override { return 0; }
  bool IsHealthy() const override { return true; }
  bool IsIsolated() const override { return false; }
  bool IsEnableHealthCheck() const override { return false; }

 private:
  // Set only by the constructor and never changed afterwards.
  std::string ns_, service_, host_;
  std::uint32_t port_;
  std::string logic_set_;
};

}  // namespace corvane::testing
