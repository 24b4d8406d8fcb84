// The development centre binary as a process serving a scratch tree, for tests
// and measurements that drive the agent end to end.
//
//   DevCentreProcess centre(CORVANE_DEVCENTRE_BINARY, tree.path(), out.path(), {.token = "t"});
//   ASSERT_TRUE(centre.WaitUntilListening()) << centre.process().Stderr();
//   ... -config-addresses centre.config_address() ...
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace corvane::testing {

// A loopback port nobody listened on a moment ago: bound, read and released.
// For a server that must come up later on a port known in advance.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

struct DevCentreFlags {
  std::string token;                // empty: no --token
  std::string hold = "2";           // seconds a watch is held
  std::string rescan = "0.05";      // seconds between rescans next to inotify; "0" disables
  std::string first_version = "1";  // empty: the centre's own, from the clock
  int config_port = 0;              // 0: the centre picks a free port
  int discovery_port = 0;
  std::vector<std::string> extra = {};  // further flags, e.g. {"--tls-cert", path}
};

class DevCentreProcess {
 public:
  // Starts the centre on `root`; its standard output and error go to `out_dir`.
  DevCentreProcess(const std::string& binary, const std::string& root, const std::string& out_dir,
                   const DevCentreFlags& flags = {})
      : process_(Command(binary, root, flags), root, out_dir) {}

  // Waits for the line naming the ports; false if it never came.
  bool WaitUntilListening(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    static const std::regex kListening(R"(corvane-devcentre listening config=(\S+) discovery=(\S+) events=(\S+)\n)");
    return WaitFor(
        [&] {
          const std::string out = process_.Stdout();
          std::smatch match;
          if (!std::regex_search(out, match, kListening)) return false;
          config_address_ = match[1].str();
          discovery_address_ = match[2].str();
          event_address_ = match[3].str();
          return true;
        },
        deadline);
  }

  const std::string& config_address() const { return config_address_; }
  const std::string& discovery_address() const { return discovery_address_; }
  // host:port of the event gateway.
  const std::string& event_address() const { return event_address_; }
  ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> Command(const std::string& binary, const std::string& root,
                                          const DevCentreFlags& flags) {
    std::vector<std::string> argv{binary,
                                  "--root",
                                  root,
                                  "--config-port",
                                  std::to_string(flags.config_port),
                                  "--discovery-port",
                                  std::to_string(flags.discovery_port),
                                  "--event-port",
                                  "0",
                                  "--hold",
                                  flags.hold,
                                  "--rescan",
                                  flags.rescan};
    if (!flags.token.empty()) argv.insert(argv.end(), {"--token", flags.token});
    if (!flags.first_version.empty()) argv.insert(argv.end(), {"--first-version", flags.first_version});
    argv.insert(argv.end(), flags.extra.begin(), flags.extra.end());
    return argv;
  }

  ChildProcess process_;
  std::string config_address_;
  std::string discovery_address_;
  std::string event_address_;
};

}  // namespace corvane::testing
