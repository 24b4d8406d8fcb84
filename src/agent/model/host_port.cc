/*
 * Parses the settings' address text into a host and an optional port, and prints it back. Parse
 * handles three shapes: a bracketed host with an optional ":port", a text with exactly one colon
 * split into host and port, and anything else taken whole as the host. ParsePort checks every port
 * text. Text puts the brackets back when the host holds a colon, so a bracketed IPv6 address
 * survives Parse then Text.
 */
#include "agent/model/host_port.h"

namespace corvane::agent::model {
namespace {

std::optional<unsigned> ParsePort(std::string_view text) {
  // Five digits at most keeps the value below 100000, so the unsigned cannot overflow before the
  // 65535 check; leading zeros pass ("00080" is 80).
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<HostPort> HostPort::Parse(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // close == 1 is "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    HostPort out{std::string(text.substr(1, close - 1)), std::nullopt};
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return out;
    if (!rest.starts_with(':')) return std::nullopt;
    out.Port = ParsePort(rest.substr(1));
    if (!out.Port) return std::nullopt;
    return out;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (text.empty()) return std::nullopt;
    return HostPort{std::string(text), std::nullopt};
  }
  // More than one colon without brackets: an IPv6 address without a port.
  if (text.find(':', colon + 1) != std::string_view::npos) return HostPort{std::string(text), std::nullopt};
  if (colon == 0) return std::nullopt;
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), port};
}

std::string HostPort::Text() const {
  std::string out = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (Port) out += ":" + std::to_string(*Port);
  return out;
}

}  // namespace corvane::agent::model
