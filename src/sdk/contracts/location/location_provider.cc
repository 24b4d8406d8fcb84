/*
 * Registers the check, once per process, that every locationProvider implementation provides the
 * LocationProvider interface.
 */
#include "sdk/contracts/location/location_provider.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane {

void RegisterLocationProviderType() {
  static std::once_flag once;
  std::call_once(
      once, [] { RegisterPluginInterface(TypeLocationProvider, InterfaceOf<LocationProvider>("LocationProvider")); });
}

}  // namespace corvane
