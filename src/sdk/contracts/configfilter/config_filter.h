// Configuration filters: plugins that see every pull of a configuration file
// on its way to the centre and back, and may change request and answer (the
// "crypto" filter decrypts encrypted files this way).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/plugin.h"

namespace corvane::configfilter {

using configconnector::ConfigFileRecord;
using configconnector::ConfigFileResponse;

// One step of a pull: takes the request record, gives the answer.
using ConfigFileHandleFunc = std::function<SDKResult<ConfigFileResponse>(ConfigFileRecord& request)>;

class ConfigFilter : public virtual Plugin {
 public:
  // Wraps `next`; the filter runs around it.
  virtual ConfigFileHandleFunc DoFilter(ConfigFileRecord& request, ConfigFileHandleFunc next) = 0;
};

// The filters of config.configFilter.chain, in order; the first runs first on
// the way out and last on the way back.
class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<std::shared_ptr<ConfigFilter>> filters) : filters_(std::move(filters)) {}

  SDKResult<ConfigFileResponse> Execute(ConfigFileRecord& request, ConfigFileHandleFunc final_handler) const;
  std::size_t size() const { return filters_.size(); }

 private:
  std::vector<std::shared_ptr<ConfigFilter>> filters_;
};

// Registers the configFilter type's interface check, once per process.
void RegisterConfigFilterType();

}  // namespace corvane::configfilter
