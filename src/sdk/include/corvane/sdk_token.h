// The identity of one client context: filled once while the context starts,
// stored in its value store under "SDKToken" and reported to the servers.
//
//   SDKToken token{.IP = ip, .PID = getpid(), .PodName = pod, .HostName = host};
//   token.InitUID();
#pragma once

#include <cstdint>
#include <string>

#include "corvane/base/export.h"

namespace corvane {

struct CORVANE_EXPORT SDKToken {
  std::string IP{};
  std::int32_t PID = 0;
  std::string UID{};
  std::string Client{};
  std::string Version{};
  std::string PodName{};
  std::string HostName{};

  // Picks the most stable identity available so that a restarted client is
  // recognised: the pod name; else "<host>-<pid>"; else "<ip>-<pid>"; else a
  // random UUID (version 4, upper case, 36 characters).
  void InitUID();
};

}  // namespace corvane
