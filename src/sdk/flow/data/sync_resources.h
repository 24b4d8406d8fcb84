// SyncGetResources: waits until the local registry holds the data a request's
// trigger asks for (instances, routing, rate limits, service lists), starting
// remote loads for what is missing, with the request's time-out and retries,
// and falling back to the persisted cache when the server stays silent.
//
//   ResourceSlots slots = ResourceSlots::Of(request);
//   if (auto st = SyncGetResources(*registry, slots, stop); !st.ok()) ...;   // code 1004 after the retries
//   Use(request.DstInstances);
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/flow/data/request_records.h"

namespace corvane {

// What a notify context waits for: one kind of data of one service.
struct ContextKey {
  corvane::ServiceKey ServiceKey;
  std::string_view Operation;  // "destinationInstances", "sourceRoute", ...

  // {ServiceKey: <service key>, Operation: <operation>}
  std::string String() const;
};

inline constexpr std::string_view kOperationDstInstances = "destinationInstances";
inline constexpr std::string_view kOperationSrcRoute = "sourceRoute";
inline constexpr std::string_view kOperationDstRoute = "destinationRoute";
inline constexpr std::string_view kOperationDstRateLimit = "destinationRateLimit";
inline constexpr std::string_view kOperationDstServices = "destinationServices";

// The places of a request that the fetched data goes into; absent places are never asked for.
struct ResourceSlots {
  ServiceKey DstService;
  ServiceKey SrcService;
  NotifyTrigger* Trigger = nullptr;
  const ControlParam* Param = nullptr;
  ServiceInstancesPtr* DstInstances = nullptr;
  ServiceRulePtr* SrcRoute = nullptr;
  ServiceRulePtr* DstRoute = nullptr;
  ServiceRulePtr* DstRateLimit = nullptr;
  ServicesValuePtr* Services = nullptr;

  static ResourceSlots Of(CommonInstancesRequest& request);
};

// Fetches what `slots.Trigger` asks for into the slots, clearing each flag
// once its data is there. Fails with ErrCodeAPITimeoutError when retries run
// out and the persisted cache cannot fill the gap; `stop` ends waits early.
SDKStatus SyncGetResources(LocalRegistry& registry, ResourceSlots slots, std::stop_token stop = {});

}  // namespace corvane

template <>
struct fmt::formatter<corvane::ContextKey> : corvane::detail::TextFormFormatter<corvane::ContextKey> {};
