/*
 * Keeps the instances registered at run time, under mu_. entries_ holds them by id, and
 * by_service_ indexes them per (namespace, service) in registration order, pointing into entries_.
 * Register and EraseLocked are the only places that change these maps, and both record the
 * affected service in changed_. Snapshot turns changed_ into a new copy-on-write Services map,
 * rebuilding only those services' lists. Heartbeat refreshes last_beat, and Expire removes the
 * entries whose heartbeats stopped.
 */
#include "devcentre/registrations.h"

#include <fmt/format.h>

#include "common/md5.h"

namespace corvane::devcentre {

std::string Registrations::IdOf(const std::string& ns, const std::string& service, const std::string& host,
                                std::uint32_t port) {
  return Md5Hex(fmt::format("{}/{}/{}:{}", ns, service, host, port));
}

Registrations::Key Registrations::KeyOf(const v1::Instance& instance) {
  return {instance.namespace_().value(), instance.service().value()};
}

Registrations::Entries::iterator Registrations::Find(const v1::Instance& instance) {
  // An instance registered under its own id can be found only by that id, not by its address.
  if (instance.has_id() && !instance.id().value().empty()) return entries_.find(instance.id().value());
  return entries_.find(IdOf(instance.namespace_().value(), instance.service().value(), instance.host().value(),
                            instance.port().value()));
}

// The index entry is removed before the map entry because by_service_ holds a pointer into it; the
// next iterator is returned so Expire can keep walking.
Registrations::Entries::iterator Registrations::EraseLocked(Entries::iterator it) {
  const Key key = KeyOf(it->second.instance);
  auto service = by_service_.find(key);
  if (service != by_service_.end()) {
    service->second.erase(it->second.order);
    if (service->second.empty()) by_service_.erase(service);
  }
  // The service is marked changed even when its index entry was already gone, so the next Snapshot
  // rebuilds or drops it.
  changed_.insert(key);
  return entries_.erase(it);
}

Registrations::Outcome Registrations::Register(const v1::Instance& instance, Clock::time_point now) {
  Entry entry;
  entry.instance = instance;
  std::string id = instance.id().value();
  if (id.empty()) {
    id = IdOf(instance.namespace_().value(), instance.service().value(), instance.host().value(),
              instance.port().value());
  }
  entry.instance.mutable_id()->set_value(id);
  // These defaults fill only fields the request left unset.
  if (!entry.instance.has_weight()) entry.instance.mutable_weight()->set_value(100);
  if (!entry.instance.has_healthy()) entry.instance.mutable_healthy()->set_value(true);
  if (!entry.instance.has_isolate()) entry.instance.mutable_isolate()->set_value(false);
  // Only HEARTBEAT instances get a TTL; the rest keep ttl 0, which Expire never drops.
  if (instance.health_check().type() == v1::HealthCheck::HEARTBEAT) {
    entry.ttl = std::chrono::seconds(instance.health_check().heartbeat().ttl().value());
    entry.instance.mutable_enable_health_check()->set_value(entry.ttl.count() > 0);
  }
  // The token is not kept, so it never appears in a snapshot.
  entry.instance.clear_service_token();
  entry.last_beat = now;

  MutexLock lock(mu_);
  auto it = entries_.find(id);
  const bool existed = it != entries_.end();
  if (existed) {
    // Same place in the order; the service may be another one now.
    entry.order = it->second.order;
    // Erasing first marks the old service changed; if the instance moved to another service, both
    // lists are rebuilt.
    EraseLocked(it);
  } else if (entries_.size() >= max_instances_) {
    return Outcome{id, false, true};
  } else {
    // Pre-increment, so orders start at 1 and only grow.
    entry.order = ++order_;
  }
  const Key key = KeyOf(entry.instance);
  const auto order = entry.order;
  it = entries_.emplace(id, std::move(entry)).first;
  // The pointer stays valid because std::map nodes never move; EraseLocked removes it before its
  // entry goes.
  by_service_[key][order] = &it->second;
  changed_.insert(key);
  return Outcome{id, existed, false};
}

bool Registrations::Deregister(const v1::Instance& instance) {
  MutexLock lock(mu_);
  auto it = Find(instance);
  if (it == entries_.end()) return false;
  EraseLocked(it);
  return true;
}

bool Registrations::Heartbeat(const v1::Instance& instance, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = Find(instance);
  if (it == entries_.end()) return false;
  // The TTL is not checked here, so a heartbeat for an instance without one is accepted but
  // changes nothing Expire looks at.
  it->second.last_beat = now;
  return true;
}

int Registrations::Expire(Clock::time_point now) {
  MutexLock lock(mu_);
  int dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    // With ttl 10s and 3 allowed misses, an instance is dropped once more than 30s have passed
    // since its last beat; exactly 30s survives.
    if (entry.ttl.count() > 0 && now - entry.last_beat > entry.ttl * kMissedHeartbeatsAllowed) {
      log_.Info("instance {}:{} of {}/{} expired: no heartbeat for {} TTLs", Field(entry.instance.host().value()),
                entry.instance.port().value(), Field(entry.instance.namespace_().value()),
                Field(entry.instance.service().value()), kMissedHeartbeatsAllowed);
      it = EraseLocked(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::shared_ptr<const Registrations::Services> Registrations::Snapshot() const {
  MutexLock lock(mu_);
  // Returning the same pointer while nothing changed lets callers detect "no change" by comparing
  // pointers.
  if (changed_.empty()) return snapshot_;
  // Unchanged services keep their lists; only the changed ones are built again.
  auto services = std::make_shared<Services>(*snapshot_);
  for (const Key& key : changed_) {
    const auto service = by_service_.find(key);
    // The service lost its last instance, so it leaves the snapshot.
    if (service == by_service_.end()) {
      services->erase(key);
      continue;
    }
    auto instances = std::make_shared<Instances>();
    instances->reserve(service->second.size());
    // The inner map is ordered by registration order, so the list comes out in that order, as
    // copies of the instances.
    for (const auto& [order, entry] : service->second) instances->push_back(entry->instance);
    (*services)[key] = std::move(instances);
  }
  changed_.clear();
  // Holders of the previous snapshot keep it unchanged; only later calls see the new one.
  snapshot_ = std::move(services);
  return snapshot_;
}

}  // namespace corvane::devcentre
