/*
 * Implements the lock-guarded plugin data of the per-instance and per-service local values, and
 * the text form of CachedStatus. Each getter copies the stored std::any out while holding the
 * object's mutex and returns an empty std::any for a key that was never set, so callers test
 * has_value(). Each setter replaces whatever was stored for that key before.
 */
#include "sdk/model/service_values.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane {

std::string_view CachedStatusToString(CachedStatus status) {
  switch (status) {
    case CacheAdded:
      return "CacheAdded";
    case CacheChanged:
      return "CacheChanged";
    case CacheNotChanged:
      return "CacheNotChanged";
    case CacheEmptyButNotChanged:
      return "CacheEmptyButNotChanged";
    case CacheDeleted:
      return "CacheDeleted";
  }
  // Returned for integers that match no enumerator.
  return "unknown";
}

std::any InstanceLocalValue::GetExtendedData(std::int32_t plugin_id) const {
  MutexLock lock(mu_);
  auto it = extended_.find(plugin_id);
  // A copy is returned, so the caller keeps its value after the lock is released even if the entry
  // is replaced later.
  return it == extended_.end() ? std::any{} : it->second;
}

void InstanceLocalValue::SetExtendedData(std::int32_t plugin_id, std::any data) {
  MutexLock lock(mu_);
  extended_[plugin_id] = std::move(data);
}

std::any ServiceLocalValue::GetServiceDataByPluginId(std::int32_t plugin_id) const {
  MutexLock lock(mu_);
  auto it = by_id_.find(plugin_id);
  return it == by_id_.end() ? std::any{} : it->second;
}

// Ids and types live in separate maps. Storing under id 3 leaves the lookup for type 3 untouched.
void ServiceLocalValue::SetServiceDataByPluginId(std::int32_t plugin_id, std::any data) {
  MutexLock lock(mu_);
  by_id_[plugin_id] = std::move(data);
}

std::any ServiceLocalValue::GetServiceDataByPluginType(std::uint32_t plugin_type) const {
  MutexLock lock(mu_);
  auto it = by_type_.find(plugin_type);
  return it == by_type_.end() ? std::any{} : it->second;
}

void ServiceLocalValue::SetServiceDataByPluginType(std::uint32_t plugin_type, std::any data) {
  MutexLock lock(mu_);
  by_type_[plugin_type] = std::move(data);
}

}  // namespace corvane
