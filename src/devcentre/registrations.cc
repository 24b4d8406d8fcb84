#include "devcentre/registrations.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/md5.h"

namespace corvane::devcentre {

std::string Registrations::IdOf(const std::string& ns, const std::string& service, const std::string& host,
                                std::uint32_t port) {
  return Md5Hex(fmt::format("{}/{}/{}:{}", ns, service, host, port));
}

std::map<std::string, Registrations::Entry>::iterator Registrations::Find(const v1::Instance& instance) {
  if (instance.has_id() && !instance.id().value().empty()) return entries_.find(instance.id().value());
  return entries_.find(IdOf(instance.namespace_().value(), instance.service().value(), instance.host().value(),
                            instance.port().value()));
}

Registrations::Outcome Registrations::Register(const v1::Instance& instance, Clock::time_point now) {
  MutexLock lock(mu_);
  Entry entry;
  entry.instance = instance;
  std::string id = instance.id().value();
  if (id.empty()) {
    id = IdOf(instance.namespace_().value(), instance.service().value(), instance.host().value(),
              instance.port().value());
  }
  entry.instance.mutable_id()->set_value(id);
  if (!entry.instance.has_weight()) entry.instance.mutable_weight()->set_value(100);
  if (!entry.instance.has_healthy()) entry.instance.mutable_healthy()->set_value(true);
  if (!entry.instance.has_isolate()) entry.instance.mutable_isolate()->set_value(false);
  if (instance.health_check().type() == v1::HealthCheck::HEARTBEAT) {
    entry.ttl = std::chrono::seconds(instance.health_check().heartbeat().ttl().value());
    entry.instance.mutable_enable_health_check()->set_value(entry.ttl.count() > 0);
  }
  entry.instance.clear_service_token();
  entry.last_beat = now;
  const bool existed = entries_.count(id) > 0;
  if (!existed) registered_at_[id] = ++order_;
  entries_[id] = std::move(entry);
  PublishLocked();
  return Outcome{id, existed};
}

bool Registrations::Deregister(const v1::Instance& instance) {
  MutexLock lock(mu_);
  auto it = Find(instance);
  if (it == entries_.end()) return false;
  registered_at_.erase(it->first);
  entries_.erase(it);
  PublishLocked();
  return true;
}

bool Registrations::Heartbeat(const v1::Instance& instance, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = Find(instance);
  if (it == entries_.end()) return false;
  it->second.last_beat = now;
  return true;
}

int Registrations::Expire(Clock::time_point now) {
  MutexLock lock(mu_);
  int dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (entry.ttl.count() > 0 && now - entry.last_beat > entry.ttl * kMissedHeartbeatsAllowed) {
      log_.Info("instance {}:{} of {}/{} expired: no heartbeat for {} TTLs", entry.instance.host().value(),
                entry.instance.port().value(), entry.instance.namespace_().value(), entry.instance.service().value(),
                kMissedHeartbeatsAllowed);
      registered_at_.erase(it->first);
      it = entries_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0) PublishLocked();
  return dropped;
}

void Registrations::PublishLocked() {
  std::vector<std::pair<std::uint64_t, const Entry*>> ordered;
  ordered.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ordered.emplace_back(registered_at_[id], &entry);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto services = std::make_shared<Services>();
  for (const auto& [order, entry] : ordered) {
    (*services)[{entry->instance.namespace_().value(), entry->instance.service().value()}].push_back(entry->instance);
  }
  snapshot_ = std::move(services);
}

std::shared_ptr<const Registrations::Services> Registrations::Snapshot() const {
  MutexLock lock(mu_);
  return snapshot_;
}

}  // namespace corvane::devcentre
