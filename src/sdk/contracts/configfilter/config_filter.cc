/*
 * Runs a pull of a configuration file through the chain's filters, either blocking or with an
 * answer that comes later, and registers the filter type's interface check. Both paths build the
 * call from the inside out. Starting from the final step, each filter from last to first wraps the
 * handler built so far, so the first filter ends up outermost.
 */
#include "sdk/contracts/configfilter/config_filter.h"

#include <mutex>

#include "corvane/log.h"
#include "sdk/contracts/registry.h"

namespace corvane::configfilter {

SDKResult<ConfigFileResponse> Chain::Execute(ConfigFileRecord& request, ConfigFileHandleFunc final_handler) const {
  log::Base()->Infof("[Config] chain execute, chain length:{}\n", filters_.size());
  ConfigFileHandleFunc handler = std::move(final_handler);
  // Example: for filters A then B, the loop makes B(final) and then A(B(final)), so calling the
  // result runs A first.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) handler = (*it)->DoFilter(request, std::move(handler));
  return handler(request);
}

bool Chain::ExecuteAsync(const std::shared_ptr<ConfigFileRecord>& request, AsyncConfigFileHandleFunc final_handler,
                         ConfigFileDone done) const {
  AsyncConfigFileHandleFunc handler = std::move(final_handler);
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    handler = (*it)->DoFilterAsync(std::move(handler));
    // A filter without an async form stops the build before anything has run, so the caller can
    // still fall back to Execute.
    if (!handler) return false;
  }
  log::Base()->Infof("[Config] chain execute, chain length:{}\n", filters_.size());
  handler(request, std::move(done));
  return true;
}

void RegisterConfigFilterType() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPluginInterface(TypeConfigFilter, InterfaceOf<ConfigFilter>("ConfigFilter")); });
}

}  // namespace corvane::configfilter
