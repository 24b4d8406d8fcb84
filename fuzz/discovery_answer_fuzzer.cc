// The discovery service's answers as they arrive on the wire: protobuf bytes
// decoded into a DiscoverResponse, then mapped onto the registry's values the
// way the local cache maps them (instances, a rule, a service list), twice so
// the second mapping takes over the first one's local values by id.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <memory>

#include "sdk/model/pb/discover_message.h"
#include "sdk/model/pb/service_values_in_proto.h"

namespace {

namespace lr = corvane::localregistry;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

void MapInstances(const lr::DiscoverResponsePtr& response) {
  auto local = std::make_shared<corvane::ServiceLocalValue>();
  const lr::ServiceInstancesInProto first(response, nullptr, local, {}, false);
  const lr::ServiceInstancesInProto second(response, &first, local, {}, true);
  const auto& instances = second.GetInstances();
  Check(instances.size() == first.GetInstances().size());
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (i > 0) Check(instances[i - 1]->GetId() <= instances[i]->GetId());
    const auto found = second.GetInstance(instances[i]->GetId());
    Check(found != nullptr && found->GetId() == instances[i]->GetId());
    (void)instances[i]->GetMetadata();
    (void)second.GetInstanceByAddress(instances[i]->GetHost(), instances[i]->GetPort());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes that are not UTF-8 in a string field are refused by the parser, with a log line each.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  auto message = std::make_shared<v1::DiscoverResponse>();
  if (!message->ParseFromArray(data, static_cast<int>(size))) return 0;
  const lr::DiscoverResponsePtr response = message;
  (void)lr::ValidateMessage(nullptr, *response);
  (void)lr::ResponseToJson(*response);
  const auto type = lr::EventTypeOfDiscover(response->type());
  if (!type) return 0;
  switch (*type) {
    case corvane::EventInstances:
      MapInstances(response);
      break;
    case corvane::EventServices: {
      const lr::ServicesProto services(response, false);
      (void)services.GetValue();
      break;
    }
    default: {
      const lr::ServiceRuleInProto rule(response, *type, false);
      (void)rule.GetValidateError();
      break;
    }
  }
  return 0;
}
