/*
 * Classifies each response the server connector pushes for one key against the value cached so
 * far, and acts on the outcome. Answers that change data are queued for the backup file, turned
 * into a registry value by LocalCache, stored atomically and published as plugin events; unchanged
 * answers only clear the backup-file marker of the held value. Every path, error included, ends by
 * firing the object's notifier, so waiters for the key wake up.
 */
#include "sdk/plugins/localregistry/inmemory/cache_object.h"

#include <fmt/format.h>

#include "corvane/log.h"
#include "sdk/model/pb/discover_message.h"
#include "sdk/plugins/localregistry/inmemory/local_cache.h"

namespace corvane::localregistry {
namespace {

constexpr std::uint32_t kDataNoChange = 200001;
constexpr std::uint32_t kNotFoundResource = 400202;

std::string OrEmpty(const std::string& revision) { return revision.empty() ? "<empty>" : revision; }

}  // namespace

CachedStatus CompareResource(const RegistryValue* old_value, const v1::DiscoverResponse& response) {
  const bool old_missing = old_value == nullptr || old_value->IsNotExists();
  const std::uint32_t code = response.code().value();
  // Checked first: a no-change code wins over any revision, and tells holding some value apart
  // from holding none. kNotFoundResource yields CacheDeleted whatever is cached.
  if (code == kDataNoChange) return old_value != nullptr ? CacheNotChanged : CacheEmptyButNotChanged;
  if (code == kNotFoundResource) return CacheDeleted;
  if (old_missing) return CacheAdded;
  // Example: cached revision "r1" and pushed revision "r2" give CacheChanged; "r1" and "r1" give
  // CacheNotChanged.
  return old_value->GetRevision() == response.service().revision().value() ? CacheNotChanged : CacheChanged;
}

// Only instance keys get a ServiceLocalValue. The last visit starts at creation, so expiry counts
// idle time from then.
CacheObject::CacheObject(LocalCache& registry, ServiceEventKey key)
    : registry_(registry),
      key_(std::move(key)),
      last_visit_ns_(clock::Now().time_since_epoch().count()),
      svc_local_value_(key_.Type == EventInstances ? std::make_shared<ServiceLocalValue>() : nullptr),
      create_time_(clock::Now()) {}

void CacheObject::StoreValue(std::shared_ptr<const RegistryValue> value) {
  // Read before the move, since value is empty afterwards; a null value logs an empty revision.
  const std::string revision = value ? value->GetRevision() : std::string();
  value_.store(std::move(value));
  log::Cache()->Infof("CacheObject: value for {} is updated, revision {}", key_.String(), revision);
}

std::string CacheObject::GetRevision() const {
  auto value = value_.load();
  return value ? value->GetRevision() : std::string();
}

std::string CacheObject::String() const {
  return fmt::format("{{key: {}, revision: {}, hasRegistered: {}, hasRemoteUpdated: {}}}", key_.String(), GetRevision(),
                     hasRegistered.load() ? 1 : 0, hasRemoteUpdated.load() ? 1 : 0);
}

void CacheObject::OnServiceUpdate(const ServiceEvent& event) {
  // Reset on every event; only an ErrCodeInvalidServerResponse error sets it again, and GetRule
  // passes it on when the entry holds no rule value.
  hasRemoteError.store(false);
  if (event.Error) {
    // A failure says nothing about the data we hold: a value from a backup
    // file stays a backup value, served only where cached data is welcome.
    log::Base()->Errorf("OnServiceUpdate: fail to update {} for err {}", key_.String(), event.Error->Error());
    if (event.Error->ErrorCode() == ErrCodeInvalidServerResponse) hasRemoteError.store(true);
    notifier_->Notify(event.Error);
    return;
  }
  // Set only by a successful event, with or without a value. From then on LocalCache reads return
  // the value without needing include_cache.
  hasRemoteUpdated.store(true);
  if (!event.Value) {
    notifier_->Notify();
    return;
  }
  const auto old_value = value_.load();
  const v1::DiscoverResponse& response = *event.Value;
  const CachedStatus status = CompareResource(old_value.get(), response);
  if (status != CacheNotChanged) {
    const std::string new_revision = response.service().revision().value();
    const std::string old_revision = status == CacheChanged && old_value ? old_value->GetRevision() : std::string();
    log::Cache()->Infof(
        "service instances {}::{} has updated, compare status {}, old revision is {}, new revision is {}, new response "
        "is {}",
        key_.ServiceKey.Namespace, key_.ServiceKey.Service, CachedStatusToString(status), OrEmpty(old_revision),
        OrEmpty(new_revision), response.ShortDebugString());
  }
  // With no cached value, a no-change answer falls through to the store path below and is stored
  // without a plugin event.
  if (old_value && (status == CacheNotChanged || status == CacheEmptyButNotChanged)) {
    // The server confirmed what a backup file gave us.
    if (key_.Type == EventInstances || key_.Type == EventRouting) old_value->ClearCacheLoaded();
    notifier_->Notify();
    return;
  }
  log::Base()->Infof("OnServiceUpdate: cache {} is pending to update, status {}", key_.String(),
                     CachedStatusToString(status));
  // Queued before the value is built; a later task for the same file replaces this one.
  registry_.AddPersistTask(CacheFileName(key_), LocalCache::PersistTask{LocalCache::addCache, event.Value});
  // false marks the value as coming from the server, unlike the true given for values read from
  // backup files.
  auto new_value = registry_.MessageToCacheValue(*this, old_value, event.Value, false);
  StoreValue(new_value);
  switch (status) {
    case CacheAdded:
      registry_.PublishServiceEvent(PluginEventType::OnServiceAdded, key_, old_value, new_value);
      break;
    case CacheChanged:
      registry_.PublishServiceEvent(PluginEventType::OnServiceUpdated, key_, old_value, new_value);
      break;
    case CacheDeleted:
      registry_.PublishServiceEvent(PluginEventType::OnServiceDeleted, key_, old_value, new_value);
      break;
    default:
      break;
  }
  // Waiters wake only after the new value is stored, so they read it.
  notifier_->Notify();
}

}  // namespace corvane::localregistry
