/// @file
/// The identity of one client context: filled once while the context starts,
/// stored in its value store under "SDKToken" and reported to the servers.
///
/// @code
/// SDKToken token{.IP = ip, .PID = getpid(), .PodName = pod, .HostName = host};
/// token.InitUID();
/// @endcode
#pragma once

#include <cstdint>
#include <string>

#include "corvane/base/export.h"

namespace corvane {

/// The identity a client context reports to the servers.
struct CORVANE_EXPORT SDKToken {
  /// The client's IP address.
  std::string IP{};
  /// The process id.
  std::int32_t PID = 0;
  /// The stable identity InitUID picks.
  std::string UID{};
  /// The library's name (kClientName).
  std::string Client{};
  /// The library's version (kClientVersion).
  std::string Version{};
  /// The pod name, when running in one.
  std::string PodName{};
  /// The host name.
  std::string HostName{};

  /// Picks the most stable identity available so that a restarted client is
  /// recognised: the pod name; else "<host>-<pid>"; else "<ip>-<pid>"; else a
  /// random UUID (version 4, upper case, 36 characters).
  void InitUID();
};

}  // namespace corvane
