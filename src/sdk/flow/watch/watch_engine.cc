/*
 * Files watches of registry data and delivers later changes to them in one of two modes. Add
 * records each watch under its id in by_id_ and under its key in by_service_, marks the data
 * watched and waits for a first load; Remove undoes both. Run either returns the current data with
 * a cancel function, with OnServiceEvent calling the listener on each change, or blocks in
 * LongPull. LongPull waits on the condition variable changed_ for generation_, which every event
 * raises, to move on, and then ends its watch. Destroy clears every watch and wakes all waiting
 * long pulls.
 */
#include "sdk/flow/watch/watch_engine.h"

#include <vector>

#include "corvane/log.h"

namespace corvane {

// Copies the registry's instance data field by field into the result an API caller receives.
InstancesResult WatchEngine::ToInstancesResult(const ServiceInstances& instances) {
  InstancesResult result;
  result.ServiceInfo = ServiceInfo{instances.GetService(), instances.GetNamespace(), instances.GetMetadata()};
  result.TotalWeight = instances.GetTotalWeight();
  result.Revision = instances.GetRevision();
  result.HashValue = instances.GetHashValue();
  result.Instances = instances.GetInstances();
  result.NotExists = instances.IsNotExists();
  return result;
}

ServicesResult WatchEngine::ToServicesResult(const ServicesValue& services) {
  return ServicesResult{services.GetRevision(), services.GetValue()};
}

std::shared_ptr<const RegistryValue> WatchEngine::Current(const ServiceEventKey& key) const {
  // A services watch is keyed by namespace with an empty service name; any other type reads the
  // service's instances.
  if (key.Type == EventServices) return registry_->GetServicesByMeta(key.ServiceKey, false);
  return registry_->GetInstances(key.ServiceKey, false, true);
}

SDKResult<std::uint64_t> WatchEngine::Add(const ServiceEventKey& key, Listener listener) {
  // Ids come from an atomic counter outside the lock, start at 1 and are never reused, even when
  // the call is then refused.
  const std::uint64_t id = ++next_id_;
  {
    MutexLock lock(mu_);
    if (destroyed_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "watch engine has been destroyed"));
    auto [it, inserted] = by_id_.emplace(id, Watch{key, std::move(listener)});
    // by_service_ points into by_id_'s node; map nodes never move, and Remove and Destroy erase
    // both entries under the same lock, so the pointer is valid whenever it is read.
    by_service_[key][id] = &it->second;
  }
  registry_->WatchService(key);
  // Data the client already holds needs no load and no wait.
  if (Current(key)->IsInitialized()) return id;
  auto notifier =
      key.Type == EventServices ? registry_->LoadServices(key.ServiceKey) : registry_->LoadInstances(key.ServiceKey);
  if (!notifier.ok()) {
    // A load that cannot start undoes the watch, unwatching the data, and passes the load's error
    // on.
    Remove(id);
    return Fail(notifier.error());
  }
  (void)(*notifier)->WaitUntil(std::chrono::steady_clock::now() + load_timeout_);
  return id;
}

void WatchEngine::Remove(std::uint64_t id) {
  ServiceEventKey key;
  {
    MutexLock lock(mu_);
    auto it = by_id_.find(id);
    // An unknown id, including one Destroy already cleared, returns without unwatching, so each
    // watch unwatches its data exactly once.
    if (it == by_id_.end()) return;
    key = it->second.key;
    if (auto service = by_service_.find(key); service != by_service_.end()) {
      service->second.erase(id);
      if (service->second.empty()) by_service_.erase(service);
    }
    by_id_.erase(it);
  }
  registry_->UnwatchService(key);
}

void WatchEngine::CancelWatch(std::uint64_t id) { Remove(id); }

std::shared_ptr<const RegistryValue> WatchEngine::LongPull(std::uint64_t id, const ServiceEventKey& key,
                                                           std::uint64_t wait_index,
                                                           std::chrono::nanoseconds wait_time) {
  // The deadline is fixed once, so waking for events that change nothing does not lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + wait_time;
  auto changed = [&](const std::shared_ptr<const RegistryValue>& value) {
    // Data not yet initialized never counts as changed; with a wait index of 0 and initialized
    // data whose hash is 7, the pull returns at once.
    return value->IsInitialized() && value->GetHashValue() != wait_index;
  };
  auto value = Current(key);
  while (!changed(value)) {
    MutexLock lock(mu_);
    // The generation is read under the lock, and OnServiceEvent raises it under the same lock, so
    // an event arriving between this read and the wait still ends the wait.
    const std::uint64_t seen = generation_;
    // The value may have changed between the read and the lock: read again under it.
    value = Current(key);
    if (changed(value) || destroyed_) break;
    // False means the deadline passed with no event; the latest data is returned even when
    // unchanged.
    if (!lock.WaitUntil(changed_, deadline, [&]() REQUIRES(mu_) { return destroyed_ || generation_ != seen; })) {
      log::Base()->Infof("wait context {} exit", id);
      value = Current(key);
      break;
    }
    // Any event, for any key, wakes the pull; if this data did not change, the loop waits again.
    value = Current(key);
  }
  // A long pull ends its own watch however it returns.
  Remove(id);
  return value;
}

template <typename Value, typename Data, typename Response>
SDKResult<Response> WatchEngine::Run(const ServiceEventKey& key, WatchMode mode,
                                     const std::function<void(const Data&)>& callback, std::uint64_t wait_index,
                                     std::chrono::nanoseconds wait_time, Data (*convert)(const Value&),
                                     Data Response::*field) {
  const bool notify = mode == WatchModeNotify;
  if (notify && !callback) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "a notify-mode watch needs a listener"));
  }
  Listener listener;
  if (notify) {
    listener = [callback, convert](const std::shared_ptr<const RegistryValue>& value) {
      // The cast holds because Run is called with ServicesValue for services keys and
      // ServiceInstances for instance keys, matching what Current returns.
      callback(convert(static_cast<const Value&>(*value)));
    };
  }
  // A long pull files an empty listener, so events only wake it.
  auto id = Add(key, std::move(listener));
  if (!id.ok()) return Fail(id.error());
  Response response;
  response.WatchId = *id;
  if (notify) {
    response.*field = convert(static_cast<const Value&>(*Current(key)));
    // The cancel function holds this, so the engine must outlive it.
    response.CancelWatch = [this, watch = *id] { CancelWatch(watch); };
    return response;
  }
  // Long-pull mode blocks the calling thread for up to the wait time.
  response.*field = convert(static_cast<const Value&>(*LongPull(*id, key, wait_index, wait_time)));
  return response;
}

SDKResult<WatchAllInstancesResponse> WatchEngine::WatchAllInstances(const WatchAllInstancesRequest& request) {
  if (request.Namespace.empty() || request.Service.empty()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "namespace and service are required to watch"));
  }
  return Run<ServiceInstances>(ServiceEventKey{{request.Namespace, request.Service}, EventInstances}, request.Mode,
                               request.Listener, request.WaitIndex, request.WaitTime, &ToInstancesResult,
                               &WatchAllInstancesResponse::Instances);
}

SDKResult<WatchAllServicesResponse> WatchEngine::WatchAllServices(const WatchAllServicesRequest& request) {
  // Only the namespace is checked by the registry's services lookup; this call does not reject an
  // empty one.
  return Run<ServicesValue>(ServiceEventKey{{request.Namespace, ""}, EventServices}, request.Mode, request.Listener,
                            request.WaitIndex, request.WaitTime, &ToServicesResult,
                            &WatchAllServicesResponse::Services);
}

void WatchEngine::OnServiceEvent(const ServiceEventKey& key, const std::shared_ptr<const RegistryValue>& value) {
  std::vector<Listener> listeners;
  {
    MutexLock lock(mu_);
    // The generation rises for every event, whatever its key and even with a null value, which is
    // what wakes waiting long pulls.
    ++generation_;
    if (auto it = by_service_.find(key); it != by_service_.end()) {
      for (const auto& [id, watch] : it->second) {
        // Listeners are copied under the lock and called after it, so a listener may call
        // CancelWatch without deadlocking.
        if (watch->listener) listeners.push_back(watch->listener);
      }
    }
  }
  changed_.notify_all();
  // A null value wakes long pulls but calls no listener.
  if (!value) return;
  for (const auto& listener : listeners) listener(value);
}

void WatchEngine::Destroy() {
  std::vector<ServiceEventKey> keys;
  {
    MutexLock lock(mu_);
    // A second call, such as the destructor's after an explicit Destroy, does nothing.
    if (destroyed_) return;
    destroyed_ = true;
    for (const auto& [id, watch] : by_id_) keys.push_back(watch.key);
    by_id_.clear();
    by_service_.clear();
  }
  changed_.notify_all();
  // Each watch still filed is unwatched once, matching its WatchService; later Remove calls find
  // nothing and unwatch nothing.
  for (const auto& key : keys) registry_->UnwatchService(key);
}

std::size_t WatchEngine::WatchCount() const {
  MutexLock lock(mu_);
  return by_id_.size();
}

}  // namespace corvane
