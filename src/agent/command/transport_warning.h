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

void NoteCentreTransport(const std::vector<std::string>& config_addresses, bool tls);

void WarnOnceIfPostCommandsUnprotected();

}  // namespace corvane::agent::command
