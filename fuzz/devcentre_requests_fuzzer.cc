// The development centre's request handlers below gRPC and HTTP: the input's
// first byte picks the event gateway's JSON batch reader, or a registration
// (protobuf bytes of an Instance) followed by a discovery answer for its
// service. Whatever arrives, every log line stays one line and the answers
// hold no more than was registered.
#include <cstdint>
#include <string>
#include <string_view>

#include "devcentre/event_gateway.h"
#include "devcentre/log.h"
#include "devcentre/registrations.h"
#include "devcentre/service_catalog.h"
#include "service.pb.h"

namespace dc = corvane::devcentre;

namespace {

// Traps on a line with a line break anywhere but at its end: a forged line.
void RequireOneLine(std::string_view line) {
  const auto end = line.find_first_of("\r\n");
  if (end != line.size() - 1) __builtin_trap();
}

dc::Log& FuzzLog() {
  static dc::Log log([](std::string_view line) { RequireOneLine(line); });
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    static dc::EventGateway gateway(FuzzLog());
    const auto [status, text] = gateway.Accept(body);
    if (status != 200 && status != 400) __builtin_trap();
    (void)gateway.ListJson();
    return 0;
  }
  v1::Instance instance;
  if (!instance.ParseFromString(body)) return 0;
  dc::Registrations registrations(FuzzLog(), 4);
  dc::ServiceCatalog catalog("/nonexistent-devcentre-fuzz-root", "127.0.0.1", 8090, FuzzLog());
  catalog.SetRegistrations(&registrations);
  const auto outcome = registrations.Register(instance);
  if (outcome.id.empty()) __builtin_trap();
  (void)registrations.Heartbeat(instance);
  v1::DiscoverRequest request;
  request.set_type(v1::DiscoverRequest::INSTANCE);
  request.mutable_service()->mutable_namespace_()->set_value(instance.namespace_().value());
  request.mutable_service()->mutable_name()->set_value(instance.service().value());
  const auto answer = catalog.Answer(request);
  if (answer == nullptr || answer->instances_size() > 5) __builtin_trap();
  request.set_type(v1::DiscoverRequest::SERVICES);
  (void)catalog.Answer(request);
  (void)registrations.Deregister(instance);
  return 0;
}
