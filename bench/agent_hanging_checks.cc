// agent_hanging_checks: what many hanging checks cost the agent.
//
// Starts the development centre and the agent as processes (see
// tests/e2e/hanging_checks_scenario.h): `hanging` files of one group and
// `hanging` listed files have checks that never end, beside one file in each
// whose check passes. Under a service manager socket of its own with a 2 s
// watchdog, it prints the agent's threads and descriptors before the checks
// start and while they hang, how long a change of the other files takes to
// land (`changes` rounds), the longest gap between watchdog pings, and how
// long stopping takes and whether any check is left.
//
//   agent_hanging_checks [hanging] [changes]
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "e2e/hanging_checks_scenario.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::UniqueFd;
using corvane::testing::ReadFile;

// Receives the agent's notifications and keeps the longest gap between two WATCHDOG=1.
class WatchdogProbe {
 public:
  explicit WatchdogProbe(const std::string& path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval timeout{0, 100'000};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    thread_ = std::thread([this] { Loop(); });
  }
  ~WatchdogProbe() {
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }
  double LongestGapSeconds() const { return static_cast<double>(longest_us_.load()) / 1e6; }
  int Pings() const { return pings_.load(); }

 private:
  void Loop() {
    std::optional<Clock::time_point> last;
    char buffer[4096];
    while (!stop_) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      if (std::string(buffer, static_cast<std::size_t>(n)).find("WATCHDOG=1") == std::string::npos) continue;
      const auto now = Clock::now();
      if (last) {
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - *last).count();
        longest_us_ = std::max<long long>(longest_us_.load(), gap);
      }
      last = now;
      ++pings_;
    }
  }

  UniqueFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_us_{0};
  std::atomic<int> pings_{0};
  std::thread thread_;
};

bool WaitForContent(const std::string& path, const std::string& content, std::chrono::seconds deadline) {
  return corvane::testing::WaitFor([&] { return ReadFile(path) == content; }, deadline);
}

}  // namespace

int main(int argc, char** argv) {
  const int hanging = argc > 1 ? std::max(1, std::atoi(argv[1])) : 70;
  const int changes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  corvane::testing::TempDir root;
  corvane::testing::HangingChecks scene(root.path(), hanging, CORVANE_AGENT_BINARY, CORVANE_DEVCENTRE_BINARY);
  WatchdogProbe watchdog(root / "notify.sock");
  if (!watchdog.bound()) {
    std::fprintf(stderr, "cannot bind the notification socket\n");
    return 1;
  }
  if (!scene.Start({"NOTIFY_SOCKET=" + (root / "notify.sock"), "WATCHDOG_USEC=2000000"})) {
    std::fprintf(stderr, "the centre did not start\n");
    return 1;
  }
  const pid_t agent = scene.agent().pid();
  if (!WaitForContent(scene.Out("grp", "ok.txt"), "v1\n", std::chrono::seconds(60)) ||
      !WaitForContent(scene.Out("app", "ok.txt"), "v1\n", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the other files never landed\n%s\n", scene.installation().Log().substr(0, 4000).c_str());
    return 1;
  }
  const auto all_hang = [&] { return scene.RunningChecks() == scene.Hanging(); };
  if (!corvane::testing::WaitFor(all_hang, std::chrono::seconds(60))) {
    std::fprintf(stderr, "only %d of %d checks started\n", scene.RunningChecks(), scene.Hanging());
    return 1;
  }
  std::printf("hanging checks: %d (group) + %d (list)\n", hanging, hanging);
  std::printf("with every check hanging: threads %d, fds %d\n", corvane::testing::ProcessThreads(agent),
              corvane::testing::ProcessFds(agent));

  std::vector<double> delays;
  for (int i = 0; i < changes; ++i) {
    const std::string text = "v" + std::to_string(i + 2) + "\n";
    const auto start = Clock::now();
    scene.Change("grp", "ok.txt", text);
    scene.Change("app", "ok.txt", text);
    const bool landed = WaitForContent(scene.Out("grp", "ok.txt"), text, std::chrono::seconds(120)) &&
                        WaitForContent(scene.Out("app", "ok.txt"), text, std::chrono::seconds(120));
    if (!landed) {
      std::printf("change %d: not landed after 120 s\n", i + 1);
      continue;
    }
    delays.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    std::printf("other files' change to disk: median %.2f s, max %.2f s over %zu changes\n", delays[delays.size() / 2],
                delays.back(), delays.size());
  }
  std::printf("after the changes: threads %d, fds %d, checks running %d\n", corvane::testing::ProcessThreads(agent),
              corvane::testing::ProcessFds(agent), scene.RunningChecks());
  std::printf("watchdog: %d pings, longest gap %.2f s (pinged every 1 s)\n", watchdog.Pings(),
              watchdog.LongestGapSeconds());

  const auto stopping = Clock::now();
  scene.agent().Signal(SIGTERM);
  const auto status = scene.agent().Wait(std::chrono::seconds(60));
  std::printf("stop: exit %d after %.2f s; checks left running: %d\n", status ? *status : -1,
              std::chrono::duration<double>(Clock::now() - stopping).count(), scene.RunningChecks());
  return 0;
}
