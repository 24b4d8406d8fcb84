/*
 * Compares two versions of an instance list by instance id. Additions and removals both come from
 * Missing with its arguments swapped. Updates look each new instance up in a hash map of the old
 * list and compare revisions. A null list means that side has no list at all, so every instance on
 * the other side counts as added or removed.
 */
#include "sdk/flow/data/instance_changes.h"

#include <string>
#include <unordered_map>

namespace corvane {
namespace {

// emplace keeps the first instance of a repeated id, so later duplicates are never matched.
std::unordered_map<std::string, InstancePtr> ById(const ServiceInstances& list) {
  std::unordered_map<std::string, InstancePtr> by_id;
  for (const auto& instance : list.GetInstances()) by_id.emplace(instance->GetId(), instance);
  return by_id;
}

// The instances of `from` whose id `other` lacks.
std::vector<InstancePtr> Missing(const ServiceInstances& from, const ServiceInstances& other) {
  // The map is built once, so each check is a hash lookup rather than a scan of `other`. The
  // result keeps the order of `from`.
  const auto other_ids = ById(other);
  std::vector<InstancePtr> missing;
  for (const auto& instance : from.GetInstances()) {
    if (!other_ids.contains(instance->GetId())) missing.push_back(instance);
  }
  return missing;
}

}  // namespace

std::vector<InstancePtr> CheckAddInstances(const ServiceInstances* old_value, const ServiceInstances* new_value) {
  if (new_value == nullptr) return {};
  // A service that just appeared: each new instance is an addition.
  if (old_value == nullptr) return new_value->GetInstances();
  return Missing(*new_value, *old_value);
}

std::vector<std::pair<InstancePtr, InstancePtr>> CheckUpdateInstances(const ServiceInstances* old_value,
                                                                      const ServiceInstances* new_value) {
  // With either list absent there is nothing to pair; the add and delete checks report those
  // instances.
  if (old_value == nullptr || new_value == nullptr) return {};
  const auto old_ids = ById(*old_value);
  std::vector<std::pair<InstancePtr, InstancePtr>> updated;
  for (const auto& instance : new_value->GetInstances()) {
    auto it = old_ids.find(instance->GetId());
    // Same id with an equal revision is left out.
    if (it != old_ids.end() && it->second->GetRevision() != instance->GetRevision()) {
      updated.emplace_back(it->second, instance);
    }
  }
  return updated;
}

std::vector<InstancePtr> CheckDeleteInstances(const ServiceInstances* old_value, const ServiceInstances* new_value) {
  if (old_value == nullptr) return {};
  if (new_value == nullptr) return old_value->GetInstances();
  return Missing(*old_value, *new_value);
}

}  // namespace corvane
