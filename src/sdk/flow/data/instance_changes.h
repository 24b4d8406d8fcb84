// Which instances a new version of an instance list added, changed or
// removed, matched by id in stored order. Either version may be absent
// (a service that appeared or left).
#pragma once

#include <utility>
#include <vector>

#include "corvane/instance.h"
#include "sdk/model/service_values.h"

namespace corvane {

// The new instances whose id the old list lacks; every new one without an old list.
std::vector<InstancePtr> CheckAddInstances(const ServiceInstances* old_value, const ServiceInstances* new_value);
// (before, after) of instances in both lists whose revisions differ.
std::vector<std::pair<InstancePtr, InstancePtr>> CheckUpdateInstances(const ServiceInstances* old_value,
                                                                      const ServiceInstances* new_value);
// The old instances whose id the new list lacks; every old one without a new list.
std::vector<InstancePtr> CheckDeleteInstances(const ServiceInstances* old_value, const ServiceInstances* new_value);

}  // namespace corvane
