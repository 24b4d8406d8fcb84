#include "sdk/contracts/localregistry/local_registry.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane {

void RegisterLocalRegistryType() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPluginInterface(TypeLocalRegistry, InterfaceOf<LocalRegistry>("LocalRegistry")); });
}

}  // namespace corvane
