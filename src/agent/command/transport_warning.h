// A post command is a shell command chosen by whoever answers as the centre.
// Over plaintext from another host anyone on the path could choose it, so the
// agent says so once, when it first runs one.
//
//   command::NoteCentreTransport(config.ConfigAddresses, config.Tls.Enabled());   // at start-up
//   command::WarnOnceIfPostCommandsUnprotected();                                   // before a post command
#pragma once

#include <string>
#include <vector>

namespace corvane::agent::command {

// True for "localhost", 127.0.0.0/8 and ::1, with or without a port.
bool IsLoopbackAddress(const std::string& address);

// The addresses, config ones first, that are neither loopback nor reached over
// TLS: anyone on the network path could read the token and change releases.
std::vector<std::string> PlaintextRemoteAddresses(const std::vector<std::string>& config_addresses,
                                                  const std::vector<std::string>& discover_addresses, bool tls);

// One warning per such address; called once at start-up.
void WarnAboutPlaintextAddresses(const std::vector<std::string>& config_addresses,
                                 const std::vector<std::string>& discover_addresses, bool tls);

void NoteCentreTransport(const std::vector<std::string>& config_addresses, bool tls);

void WarnOnceIfPostCommandsUnprotected();

}  // namespace corvane::agent::command
