// Addresses of the host's network interfaces.
//
//   auto ip = model::GetIP("eth0");
//   if (ip.ok()) token.IP = *ip;
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::model {

// The first IPv4 or IPv6 address of the named interface, as text. Fails with
// "net interfaces is empty" when no interface has that name or it has no address.
Result<std::string> GetIP(std::string_view interface_name);

}  // namespace corvane::model
