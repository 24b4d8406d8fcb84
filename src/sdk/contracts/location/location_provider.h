// The location provider contract: where the client runs (region, zone,
// campus) when global.location.providers says how to find out. The engine asks
// the "chain" plugin once at start and stores the answer in the value context.
//
//   auto location = provider->GetLocation();
//   if (location.ok()) values.SetCurrentLocation(*location, nullptr);
#pragma once

#include "corvane/location.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane {

class LocationProvider : public virtual Plugin {
 public:
  virtual SDKResult<Location> GetLocation() = 0;
};

// Registers the locationProvider type's interface check, once per process.
void RegisterLocationProviderType();

}  // namespace corvane
