// Telling the service manager how the agent is doing: the datagram protocol
// behind systemd's Type=notify (one "KEY=value" per line, sent to the socket
// named by NOTIFY_SOCKET; a leading "@" names an abstract socket).
//
//   ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
//   notifier.Notify("READY=1\nSTATUS=12 files mirrored");
//   if (auto every = ServiceNotifier::WatchdogInterval()) ...   // send "WATCHDOG=1" within *every
//
// Without NOTIFY_SOCKET every call does nothing, so the agent runs the same
// under a plain shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "corvane/base/result.h"

namespace corvane::agent::service {

class ServiceNotifier {
 public:
  static ServiceNotifier FromEnvironment();
  explicit ServiceNotifier(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  [[nodiscard]] bool active() const { return !socket_path_.empty(); }

  // Sends one message; does nothing when inactive.
  [[nodiscard]] Status Notify(const std::string& state) const;

  // WATCHDOG_USEC when the manager watches this process (WATCHDOG_PID unset or ours).
  static std::optional<std::chrono::microseconds> WatchdogInterval();

 private:
  std::string socket_path_;
};

}  // namespace corvane::agent::service
