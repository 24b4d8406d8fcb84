/*
 * Wraps a shared discovery response in registry values that read their fields from the protobuf
 * instead of copying them. Each value holds the response pointer, so the message pointers inside
 * stay valid. ServiceInstancesInProto sorts instances by id and carries each instance's local
 * value over from the previous list by id. It also builds id and host:port indexes and a total
 * weight. ServiceRuleInProto points at the sub-message that matches its event type, and
 * ServicesProto copies the service list. The Empty functions give placeholder values built with
 * private default constructors, and ResponseOf recovers the response from any of the three kinds.
 */
#include "sdk/model/pb/service_values_in_proto.h"

#include <algorithm>

#include "sdk/model/hash.h"

namespace corvane::localregistry {
namespace {

// A response code equal to this marks the value as not existing on the server.
constexpr std::uint32_t kNotFoundResource = 400202;

// An empty revision hashes to 0, the same hash the empty placeholder values carry.
std::uint64_t RevisionHash(const std::string& revision) { return revision.empty() ? 0 : model::GetCrc64Hash(revision); }

}  // namespace

InstanceInProto::InstanceInProto(DiscoverResponsePtr response, const v1::Instance* instance,
                                 std::shared_ptr<InstanceLocalValue> local_value)
    : response_(std::move(response)), instance_(instance), local_value_(std::move(local_value)) {}

// An instance without its own names belongs to the service of the response.
std::string InstanceInProto::GetNamespace() const {
  return instance_->has_namespace_() ? instance_->namespace_().value() : response_->service().namespace_().value();
}

std::string InstanceInProto::GetService() const {
  return instance_->has_service() ? instance_->service().value() : response_->service().name().value();
}

std::map<std::string, std::string> InstanceInProto::GetMetadata() const {
  // Copies the protobuf map into a std::map, so callers get keys in sorted order.
  return {instance_->metadata().begin(), instance_->metadata().end()};
}

// The initialisers read response_ after it is moved in, which works only because response_ is
// declared first. A missing service local value is replaced by a fresh one.
ServiceInstancesInProto::ServiceInstancesInProto(DiscoverResponsePtr response, const ServiceInstances* previous,
                                                 std::shared_ptr<ServiceLocalValue> svc_local_value,
                                                 SvcPluginValues plugin_values, bool cache_loaded)
    : response_(std::move(response)),
      namespace_(response_->service().namespace_().value()),
      service_(response_->service().name().value()),
      revision_(response_->service().revision().value()),
      hash_value_(RevisionHash(revision_)),
      initialized_(true),
      not_exists_(response_->code().value() == kNotFoundResource),
      cache_loaded_(cache_loaded),
      metadata_(response_->service().metadata().begin(), response_->service().metadata().end()),
      svc_local_value_(svc_local_value ? std::move(svc_local_value) : std::make_shared<ServiceLocalValue>()),
      plugin_values_(std::move(plugin_values)) {
  std::vector<const v1::Instance*> sorted;
  sorted.reserve(response_->instances_size());
  for (const v1::Instance& instance : response_->instances()) sorted.push_back(&instance);
  // Sorting by id gives the same order whatever order the response lists the instances in. Equal
  // ids keep their response order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const v1::Instance* a, const v1::Instance* b) { return a->id().value() < b->id().value(); });
  instances_.reserve(sorted.size());
  for (const v1::Instance* message : sorted) {
    const std::string& id = message->id().value();
    std::shared_ptr<InstanceLocalValue> local;
    // Taking the local value by id keeps state such as circuit breaker status across an update of
    // the list.
    if (previous != nullptr) local = previous->GetInstanceLocalValue(id);
    if (!local) local = std::make_shared<InstanceLocalValue>();
    auto instance = std::make_shared<const InstanceInProto>(response_, message, std::move(local));
    // Weights are summed into 64 bits, so weights of 100 and 50 give a total of 150.
    total_weight_ += message->weight().value();
    // If two instances share an address or an id, the later one in sorted order wins in the
    // indexes, while instances_ keeps both.
    address_to_id_[message->host().value() + ":" + std::to_string(message->port().value())] = id;
    by_id_[id] = instance;
    instances_.push_back(std::move(instance));
  }
}

InstancePtr ServiceInstancesInProto::GetInstance(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

InstancePtr ServiceInstancesInProto::GetInstanceByAddress(const std::string& host, std::uint32_t port) const {
  auto it = address_to_id_.find(host + ":" + std::to_string(port));
  // The address index stores ids, so the lookup goes through by_id_ to reach the instance.
  return it == address_to_id_.end() ? nullptr : GetInstance(it->second);
}

std::shared_ptr<InstanceLocalValue> ServiceInstancesInProto::GetInstanceLocalValue(const std::string& id) const {
  auto it = by_id_.find(id);
  // An unknown id gives nullptr, which the constructor turns into a fresh local value.
  return it == by_id_.end() ? nullptr : it->second->LocalValue();
}

ServiceRuleInProto::ServiceRuleInProto(DiscoverResponsePtr response, EventType type, bool cache_loaded)
    : response_(std::move(response)),
      type_(type),
      revision_(response_->service().revision().value()),
      hash_value_(RevisionHash(revision_)),
      initialized_(true),
      not_exists_(response_->code().value() == kNotFoundResource),
      cache_loaded_(cache_loaded) {
  // Picks the sub-message that matches the event type. Any other type leaves value_ null and
  // records the reason in validate_error_.
  switch (type) {
    case EventRouting:
      value_ = &response_->routing();
      break;
    case EventRateLimiting:
      value_ = &response_->ratelimit();
      break;
    case EventCircuitBreaker:
      value_ = &response_->circuitbreaker();
      break;
    case EventFaultDetect:
      value_ = &response_->faultdetector();
      break;
    default:
      validate_error_ = "unsupported rule type " + std::string(EventTypeToString(type));
      break;
  }
}

ServicesProto::ServicesProto(DiscoverResponsePtr response, bool cache_loaded)
    : response_(std::move(response)),
      revision_(response_->service().revision().value()),
      hash_value_(RevisionHash(revision_)),
      initialized_(true),
      not_exists_(response_->code().value() == kNotFoundResource),
      cache_loaded_(cache_loaded) {
  services_.reserve(response_->services_size());
  for (const v1::Service& service : response_->services()) {
    services_.push_back(ServiceInfo{
        service.name().value(), service.namespace_().value(), {service.metadata().begin(), service.metadata().end()}});
  }
}

ServiceInstancesPtr EmptyServiceInstances() {
  // The function-local static is built once, and every caller shares the same empty list.
  static const ServiceInstancesPtr empty(new ServiceInstancesInProto());
  return empty;
}

ServiceRulePtr EmptyServiceRule(EventType type, bool initialized) {
  // A new rule is built on each call because the type and the initialised flag differ between
  // callers.
  auto rule = std::shared_ptr<ServiceRuleInProto>(new ServiceRuleInProto());
  rule->type_ = type;
  rule->initialized_ = initialized;
  return rule;
}

ServicesValuePtr EmptyServices() {
  static const ServicesValuePtr empty(new ServicesProto());
  return empty;
}

DiscoverResponsePtr ResponseOf(const RegistryValue& value) {
  // Tries each concrete kind in turn. A value of any other kind gives nullptr.
  if (const auto* instances = dynamic_cast<const ServiceInstancesInProto*>(&value)) return instances->Response();
  if (const auto* rule = dynamic_cast<const ServiceRuleInProto*>(&value)) return rule->Response();
  if (const auto* services = dynamic_cast<const ServicesProto*>(&value)) return services->Response();
  return nullptr;
}

}  // namespace corvane::localregistry
