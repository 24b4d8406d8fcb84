// Registrations: the instances services registered with the centre at run
// time, beside those an operator declares. An instance registered with a
// heartbeat TTL lives while its heartbeats come: one that missed three TTLs is
// dropped by Expire (which the centre runs every second). Instances without a
// TTL stay until they are deregistered.
//
//   Registrations registrations(log);
//   auto outcome = registrations.Register(instance);        // id assigned, "existed" on a repeat
//   registrations.Heartbeat(instance);                      // false: not registered (any more)
//   registrations.Expire(std::chrono::steady_clock::now());
//   auto now = registrations.Snapshot();                    // per service, in registration order
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "devcentre/log.h"
#include "service.pb.h"

namespace corvane::devcentre {

// How many TTLs without a heartbeat an instance survives.
inline constexpr int kMissedHeartbeatsAllowed = 3;

class Registrations {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, std::string>;  // namespace, service
  // Per service: the registered instances, in registration order.
  using Services = std::map<Key, std::vector<v1::Instance>>;

  struct Outcome {
    std::string id;
    bool existed = false;
  };

  explicit Registrations(Log& log) : log_(log), snapshot_(std::make_shared<Services>()) {}

  // Adds or replaces the instance at its address (or id); the id is kept for the same address.
  Outcome Register(const v1::Instance& instance, Clock::time_point now = Clock::now());
  // False when no such instance is registered.
  bool Deregister(const v1::Instance& instance);
  bool Heartbeat(const v1::Instance& instance, Clock::time_point now = Clock::now());
  // Drops instances whose heartbeats stopped; how many were dropped.
  int Expire(Clock::time_point now);

  std::shared_ptr<const Services> Snapshot() const;

  // The id an instance gets when it brings none: stable for its address.
  static std::string IdOf(const std::string& ns, const std::string& service, const std::string& host,
                          std::uint32_t port);

 private:
  struct Entry {
    v1::Instance instance;
    std::chrono::seconds ttl{0};
    Clock::time_point last_beat;
  };
  // Finds by id when given, else by host and port; entries_.end() when absent.
  std::map<std::string, Entry>::iterator Find(const v1::Instance& instance) REQUIRES(mu_);
  void PublishLocked() REQUIRES(mu_);

  Log& log_;
  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);  // by id
  std::uint64_t order_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::uint64_t> registered_at_ GUARDED_BY(mu_);  // id -> order
  std::shared_ptr<const Services> snapshot_ GUARDED_BY(mu_);
};

}  // namespace corvane::devcentre
