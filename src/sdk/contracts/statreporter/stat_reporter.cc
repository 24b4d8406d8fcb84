/*
 * Registers the StatReporter interface check for TypeStatReporter exactly once per process,
 * however often it is called.
 */
#include "sdk/contracts/statreporter/stat_reporter.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane {

void RegisterStatReporterType() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPluginInterface(TypeStatReporter, InterfaceOf<StatReporter>("StatReporter")); });
}

}  // namespace corvane
