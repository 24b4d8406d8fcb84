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

// The same step when the answer comes later, on whatever thread has it: the
// step takes the request and tells `done` the answer exactly once. The request
// is shared so that it lives as long as the step needs it.
using ConfigFileDone = std::function<void(SDKResult<ConfigFileResponse>)>;
using AsyncConfigFileHandleFunc =
    std::function<void(const std::shared_ptr<ConfigFileRecord>& request, ConfigFileDone done)>;

class ConfigFilter : public virtual Plugin {
 public:
  // Wraps `next`; the filter runs around it.
  virtual ConfigFileHandleFunc DoFilter(ConfigFileRecord& request, ConfigFileHandleFunc next) = 0;

  // The filter around a step whose answer comes later. A filter that can only
  // wrap a blocking step keeps this default (none), and a chain holding it
  // runs blocking.
  virtual AsyncConfigFileHandleFunc DoFilterAsync(AsyncConfigFileHandleFunc /*next*/) { return nullptr; }
};

// The filters of config.configFilter.chain, in order; the first runs first on
// the way out and last on the way back.
class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<std::shared_ptr<ConfigFilter>> filters) : filters_(std::move(filters)) {}

  SDKResult<ConfigFileResponse> Execute(ConfigFileRecord& request, ConfigFileHandleFunc final_handler) const;
  // The chain around a step whose answer comes later; `done` gets the answer
  // once. False (and nothing run) when a filter of the chain cannot wrap such
  // a step: the caller then runs Execute where it may block.
  bool ExecuteAsync(const std::shared_ptr<ConfigFileRecord>& request, AsyncConfigFileHandleFunc final_handler,
                    ConfigFileDone done) const;
  std::size_t size() const { return filters_.size(); }

 private:
  std::vector<std::shared_ptr<ConfigFilter>> filters_;
};

// Registers the configFilter type's interface check, once per process.
void RegisterConfigFilterType();

}  // namespace corvane::configfilter
