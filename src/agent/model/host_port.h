// One address of a service: a host and an optional port, as written in the
// settings ("10.0.0.5:8093", "centre.example", "[::1]:8093", "[fe80::1]").
//
//   auto address = HostPort::Parse("[::1]:8093");
//   address->WithPort(8091).Text();    // "[::1]:8091"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agent::model {

struct HostPort {
  std::string Host;  // without brackets
  std::optional<unsigned> Port;

  // A bare IPv6 address without brackets ("::1") is all host. Nothing for an
  // empty host, an unclosed bracket or a port that is not a number up to 65535.
  static std::optional<HostPort> Parse(std::string_view text);

  [[nodiscard]] HostPort WithPort(unsigned port) const { return {Host, port}; }
  // IPv6 hosts in brackets, then ":" and the port when there is one.
  [[nodiscard]] std::string Text() const;
  bool operator==(const HostPort&) const = default;
};

}  // namespace corvane::agent::model
