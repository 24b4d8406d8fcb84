// CacheObject: the registry's entry for one ServiceEventKey. It is also the
// handler the server connector pushes the key's answers to: each answer is
// compared with the cached value, stored when it differs, written to the
// backup file and announced to plugins, and it wakes the key's waiters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/service_key.h"
#include "sdk/contracts/notifier.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/model/clock.h"
#include "sdk/model/pb/service_values_in_proto.h"
#include "sdk/model/service_values.h"

namespace corvane::localregistry {

class LocalCache;

// Compares a pushed response with the cached value (nullptr when none).
CachedStatus CompareResource(const RegistryValue* old_value, const v1::DiscoverResponse& response);

class CacheObject final : public EventHandler, public std::enable_shared_from_this<CacheObject> {
 public:
  CacheObject(LocalCache& registry, ServiceEventKey key);

  const ServiceEventKey& Key() const { return key_; }
  std::shared_ptr<const RegistryValue> LoadValue() const { return value_.load(); }
  void StoreValue(std::shared_ptr<const RegistryValue> value);
  const std::shared_ptr<Notifier>& GetNotifier() const { return notifier_; }
  const std::shared_ptr<ServiceLocalValue>& SvcLocalValue() const { return svc_local_value_; }
  clock::TimePoint CreateTime() const { return create_time_; }

  void Visit() { last_visit_ns_.store(clock::Now().time_since_epoch().count()); }
  std::int64_t LastVisitNs() const { return last_visit_ns_.load(); }
  bool CompareAndSetLastVisit(std::int64_t from, std::int64_t to) {
    return last_visit_ns_.compare_exchange_strong(from, to);
  }

  std::atomic<bool> inValid{false};
  std::atomic<bool> hasRemoteUpdated{false};
  std::atomic<bool> hasRegistered{false};
  std::atomic<bool> cachePersistentAvailable{false};
  std::atomic<bool> hasRemoteError{false};

  // EventHandler.
  std::string GetRevision() const override;
  std::string GetBusiness() const override { return {}; }
  void OnServiceUpdate(const ServiceEvent& event) override;

  // "{key: ..., revision: ..., hasRegistered: ..}" for logs.
  std::string String() const;

 private:
  LocalCache& registry_;
  const ServiceEventKey key_;
  std::atomic<std::int64_t> last_visit_ns_;
  std::atomic<std::shared_ptr<const RegistryValue>> value_;
  const std::shared_ptr<ServiceLocalValue> svc_local_value_;
  const clock::TimePoint create_time_;
  const std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
};

}  // namespace corvane::localregistry
