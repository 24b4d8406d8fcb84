// Registrations: the instances services registered with the centre at run
// time, beside those an operator declares. An instance registered with a
// heartbeat TTL lives while its heartbeats come: one that missed three TTLs is
// dropped by Expire (which the centre runs every second). Instances without a
// TTL stay until they are deregistered.
//
// A registration changes only its own service: the snapshot the discovery
// side serves is rebuilt lazily, per changed service, when it is next asked
// for, so registering costs the same however many instances are registered.
// How many instances may be registered at once is bounded; past the bound a
// new instance is refused (an instance already registered may always register
// again).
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
#include <set>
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

// Enough for any development setup; a runaway client must not take all memory.
inline constexpr std::size_t kDefaultMaxRegistrations = 100000;

class Registrations {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, std::string>;  // namespace, service
  using Instances = std::vector<v1::Instance>;
  // Per service: the registered instances, in registration order. A service's
  // list is shared between snapshots while it does not change.
  using Services = std::map<Key, std::shared_ptr<const Instances>>;

  struct Outcome {
    std::string id;
    bool existed = false;
    bool refused = false;  // the bound was reached; nothing changed
  };

  explicit Registrations(Log& log, std::size_t max_instances = kDefaultMaxRegistrations)
      : log_(log), max_instances_(max_instances), snapshot_(std::make_shared<Services>()) {}

  // Adds or replaces the instance at its address (or id); the id is kept for the same address.
  Outcome Register(const v1::Instance& instance, Clock::time_point now = Clock::now());
  // False when no such instance is registered.
  bool Deregister(const v1::Instance& instance);
  bool Heartbeat(const v1::Instance& instance, Clock::time_point now = Clock::now());
  // Drops instances whose heartbeats stopped; how many were dropped.
  int Expire(Clock::time_point now);

  std::shared_ptr<const Services> Snapshot() const;
  std::size_t max_instances() const { return max_instances_; }

  // The id an instance gets when it brings none: stable for its address.
  static std::string IdOf(const std::string& ns, const std::string& service, const std::string& host,
                          std::uint32_t port);

 private:
  struct Entry {
    v1::Instance instance;
    std::chrono::seconds ttl{0};
    Clock::time_point last_beat;
    std::uint64_t order = 0;  // of its first registration
  };
  using Entries = std::map<std::string, Entry>;  // by id

  // Finds by id when given, else by host and port; entries_.end() when absent.
  Entries::iterator Find(const v1::Instance& instance) REQUIRES(mu_);
  static Key KeyOf(const v1::Instance& instance);
  Entries::iterator EraseLocked(Entries::iterator it) REQUIRES(mu_);

  Log& log_;
  const std::size_t max_instances_;
  mutable Mutex mu_;
  Entries entries_ GUARDED_BY(mu_);
  std::uint64_t order_ GUARDED_BY(mu_) = 0;
  // Per service, its entries in registration order (std::map entries stay where they are).
  std::map<Key, std::map<std::uint64_t, const Entry*>> by_service_ GUARDED_BY(mu_);
  // Services changed since the snapshot was last built.
  mutable std::set<Key> changed_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const Services> snapshot_ GUARDED_BY(mu_);
};

}  // namespace corvane::devcentre
