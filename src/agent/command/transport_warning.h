// A post command is a shell command chosen by whoever answers as the centre.
// Over plaintext from another host anyone on the path could choose it, so the
// agent says so once, when it first runs one.
//
//   command::TransportWarning transport;                                // owned by the agent
//   transport.Note(config.ConfigAddresses, config.Tls.Enabled());      // at start-up and on a re-read
//   transport.WarnOnceIfPostCommandsUnprotected(log);                   // before a post command
#pragma once

#include <string>
#include <vector>

#include "agent/logger/logger.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::command {

// True for "localhost", 127.0.0.0/8 and ::1, with or without a port.
bool IsLoopbackAddress(const std::string& address);

// The addresses, config ones first, that are neither loopback nor reached over
// TLS: anyone on the network path could read the token and change releases.
std::vector<std::string> PlaintextRemoteAddresses(const std::vector<std::string>& config_addresses,
                                                  const std::vector<std::string>& discover_addresses, bool tls);

// One warning per such address; called once at start-up.
void WarnAboutPlaintextAddresses(logger::Logger& log, const std::vector<std::string>& config_addresses,
                                 const std::vector<std::string>& discover_addresses, bool tls);

// Whether post commands come over plaintext from another host, and whether
// that was said already. Thread-safe.
class TransportWarning {
 public:
  // The centre the releases come from: the first configuration address that
  // is neither loopback nor reached over TLS. A new such address is warned
  // about again.
  void Note(const std::vector<std::string>& config_addresses, bool tls) EXCLUDES(mu_);
  // One WARN naming that address, the first time a post command runs.
  void WarnOnceIfPostCommandsUnprotected(logger::Logger& log) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string remote_ GUARDED_BY(mu_);  // empty: nothing to warn about
  bool warned_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::agent::command
