// How the connection manager finds a server of a cluster that is itself
// discovered as a service ("discover", "healthCheck", "monitor").
//
// The discovery engine implements OneInstanceLookup and hands itself to the
// context's value context once initialised; until it has, those clusters
// cannot be reached and the manager reports "flow engine is not ready".
//
//   values.SetEngine(&discovery_engine);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "corvane/config/setting_value.h"
#include "corvane/sdk_error.h"

namespace corvane {

// One server of a discovered cluster.
struct ServerInstance {
  std::string Host;
  std::uint32_t Port = 0;

  // "host:port", the form the connection creators dial.
  std::string Address() const { return Host + ":" + std::to_string(Port); }
  bool operator==(const ServerInstance&) const = default;
};

struct OneInstanceRequest {
  std::uint64_t FlowID = 0;
  std::string Namespace;
  std::string Service;
  std::map<std::string, std::string> Metadata;
  std::string HashKey;  // bytes that steer hash-based load balancers
  int RetryCount = 0;
  Duration Timeout{};
};

class OneInstanceLookup {
 public:
  virtual ~OneInstanceLookup() = default;
  // One instance of the service, or the reason there is none within the request's time-out.
  virtual SDKResult<ServerInstance> SyncGetOneInstance(const OneInstanceRequest& request) = 0;
};

}  // namespace corvane
