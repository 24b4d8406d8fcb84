// The consumer and provider API objects: thin doors to the context's discovery engine.
#include "corvane/consumer.h"
#include "corvane/provider.h"
#include "sdk/api/context_impl.h"
#include "sdk/flow/discovery_engine.h"

namespace corvane {
namespace {

// Relies on every SDKContext being an SDKContextImpl, since Internals casts without checking.
DiscoveryEngine& EngineOf(const std::shared_ptr<SDKContext>& context) {
  return Internals(*context).GetEngine().Discovery();
}

// Each API method returns this with ErrCodeInvalidStateError before touching the engine once the
// context is destroyed.
SDKErrorPtr Destroyed() { return NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed"); }

// A cancel function may outlive the API object: it keeps the context (and its engine) alive.
void KeepContext(std::function<void()>& cancel, const std::shared_ptr<SDKContext>& context) {
  // An empty cancel stays empty, so callers can still test it for absence.
  if (!cancel) return;
  // The wrapper's copy of the shared_ptr keeps the context and engine alive as long as the cancel
  // function lives; calling it after the context is destroyed does nothing.
  cancel = [context, inner = std::move(cancel)] {
    if (!context->IsDestroyed()) inner();
  };
}

}  // namespace

SDKResult<std::unique_ptr<ConsumerAPI>> NewConsumerAPIByConfig(std::shared_ptr<Configuration> config) {
  auto context = InitContextByConfig(std::move(config));
  if (!context.ok()) return Fail(context.error());
  return std::make_unique<ConsumerAPI>(std::move(context).value());
}

// No new context is initialised: several API objects built this way share the one passed in.
std::unique_ptr<ConsumerAPI> NewConsumerAPIByContext(std::shared_ptr<SDKContext> context) {
  return std::make_unique<ConsumerAPI>(std::move(context));
}

SDKResult<std::unique_ptr<ProviderAPI>> NewProviderAPIByConfig(std::shared_ptr<Configuration> config) {
  auto context = InitContextByConfig(std::move(config));
  if (!context.ok()) return Fail(context.error());
  return std::make_unique<ProviderAPI>(std::move(context).value());
}

// Like NewConsumerAPIByContext, this shares the caller's context instead of creating one.
std::unique_ptr<ProviderAPI> NewProviderAPIByContext(std::shared_ptr<SDKContext> context) {
  return std::make_unique<ProviderAPI>(std::move(context));
}

SDKResult<InstancePtr> ConsumerAPI::GetOneInstance(const GetOneInstanceRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  auto one = EngineOf(context_).SyncChooseInstance(request);
  if (!one.ok()) return Fail(one.error());
  InstancePtr instance = std::move(one).value();
  // The engine can succeed with a null instance, and that case is turned into
  // ErrCodeAPIInstanceNotFound naming the service and namespace.
  if (!instance) {
    return Fail(NewSDKError(ErrCodeAPIInstanceNotFound, nullptr, "no instance of {} in {}", request.Service,
                            request.Namespace));
  }
  return instance;
}

SDKResult<InstancesResult> ConsumerAPI::GetInstances(const GetInstancesRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  auto found = EngineOf(context_).SyncGetInstances(request);
  if (!found.ok()) return Fail(found.error());
  return static_cast<InstancesResult&&>(std::move(found).value());
}

SDKResult<InstancesResult> ConsumerAPI::GetAllInstances(const GetAllInstancesRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  auto found = EngineOf(context_).SyncGetAllInstances(request);
  if (!found.ok()) return Fail(found.error());
  return static_cast<InstancesResult&&>(std::move(found).value());
}

SDKResult<ServicesResult> ConsumerAPI::GetServices(const GetServicesRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  return EngineOf(context_).SyncGetServices(request);
}

SDKStatus ConsumerAPI::UpdateServiceCallResult(const ServiceCallResult& result) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  return EngineOf(context_).SyncUpdateServiceCallResult(result);
}

SDKResult<WatchAllInstancesResponse> ConsumerAPI::WatchAllInstances(const WatchAllInstancesRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  auto watch = EngineOf(context_).WatchAllInstances(request);
  // Only a successful watch has a cancel function to wrap; a failed one is returned as it is.
  if (watch.ok()) KeepContext(watch->CancelWatch, context_);
  return watch;
}

SDKResult<WatchAllServicesResponse> ConsumerAPI::WatchAllServices(const WatchAllServicesRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  auto watch = EngineOf(context_).WatchAllServices(request);
  // As in WatchAllInstances, the cancel function is made to hold the context.
  if (watch.ok()) KeepContext(watch->CancelWatch, context_);
  return watch;
}

SDKResult<std::shared_ptr<InstanceEventQueue>> ConsumerAPI::WatchService(const ServiceKey& service) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  // The engine's queue is returned as it is; nothing here ties its life to the context.
  return EngineOf(context_).WatchService(service);
}

SDKResult<InstanceRegisterResponse> ProviderAPI::Register(const InstanceRegisterRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  // Provider calls follow the same pattern: the destroyed check, then a direct forward to the
  // discovery engine.
  return EngineOf(context_).SyncRegister(request);
}

SDKStatus ProviderAPI::Deregister(const InstanceDeRegisterRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  return EngineOf(context_).SyncDeregister(request);
}

SDKStatus ProviderAPI::Heartbeat(const InstanceHeartbeatRequest& request) {
  if (context_->IsDestroyed()) return Fail(Destroyed());
  return EngineOf(context_).SyncHeartbeat(request);
}

}  // namespace corvane
