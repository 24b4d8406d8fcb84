// Change events while the event gateway misbehaves, with a real agent and
// centre: a gateway that hangs, then sends its answer a byte a second, then
// answers 500, and at last takes the events. The agent keeps its threads and
// descriptors, says once that events are not delivered and once that they
// are again, and every release's event arrives after the recovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_e2e_fixture.h"

namespace corvane {
namespace {

using namespace agent_e2e;  // NOLINT(google-build-using-namespace): the fixture these tests run on
using namespace std::chrono_literals;

// A gateway on loopback whose behaviour the test switches. Plain sockets, so
// that a dribbled answer is dribbled from its status line on.
class MisbehavingGateway {
 public:
  enum class Mode { kHang, kDribble, kFail, kTake };

  MisbehavingGateway() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(where);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      return;
    }
    port_ = ntohs(where.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~MisbehavingGateway() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  void Set(Mode mode) { mode_ = mode; }
  std::set<std::string> Versions() const {
    std::lock_guard lock(mu_);
    return versions_;
  }

 private:
  void Accept() {
    while (!stopping_.load()) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // One request per connection: read it whole, then answer as the mode says.
  void Serve(int fd) {
    std::string request;
    std::size_t body_at = std::string::npos;
    std::size_t length = 0;
    char buffer[4096];
    while (!stopping_.load()) {
      if (body_at != std::string::npos && request.size() >= body_at + length) break;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        std::string head = request.substr(0, body_at);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
      }
    }
    const auto answer = [fd](const std::string& text) { (void)!::write(fd, text.data(), text.size()); };
    const Mode mode = mode_.load();
    if (mode == Mode::kHang || mode == Mode::kDribble) {
      // Nothing (or a byte every 200 ms) until the test moves on; then the connection is cut.
      const std::string dribble = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      for (std::size_t sent = 0; mode_.load() == mode && !stopping_.load();) {
        if (mode == Mode::kDribble && sent + 1 < dribble.size()) answer(dribble.substr(sent++, 1));
        std::this_thread::sleep_for(200ms);
      }
    } else if (mode == Mode::kFail) {
      answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      auto body = nlohmann::json::parse(body_at == std::string::npos ? "" : request.substr(body_at), nullptr, false);
      if (!body.is_discarded() && body.contains("Batch")) {
        std::lock_guard lock(mu_);
        for (const auto& event : body["Batch"]) versions_.insert(event.value("config_file_version", ""));
      }
      answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kHang};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, joined after it
  mutable std::mutex mu_;
  std::set<std::string> versions_;
};

// Threads and open descriptors of a running process.
struct Footprint {
  int threads = 0;
  int fds = 0;
};
Footprint FootprintOf(pid_t pid) {
  Footprint out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(testing::ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) out.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++out.fds;
  return out;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(AgentE2ETest, AGatewayThatHangsDribblesAndFailsLosesNoEventAndCostsNothing) {
  MisbehavingGateway gateway;
  ASSERT_GT(gateway.port(), 0);
  Settings("ns1", "app", {"a.txt"});
  Publish("ns1", "app", "a.txt", "v1\n");
  testing::DevCentreFlags flags;
  flags.extra = {"--advertise-event-port", std::to_string(gateway.port())};
  StartCentre(flags);
  StartAgent("ns1#app#a.txt", "");
  ASSERT_TRUE(HasContent(Out("ns1", "app", "a.txt"), "v1\n"));
  std::this_thread::sleep_for(1s);  // the agent settles before its footprint is taken
  const Footprint before = FootprintOf(agent_process_->pid());

  // Releases while the gateway misbehaves in each way, about two seconds each.
  int release = 1;
  for (const auto mode :
       {MisbehavingGateway::Mode::kHang, MisbehavingGateway::Mode::kDribble, MisbehavingGateway::Mode::kFail}) {
    gateway.Set(mode);
    for (int i = 0; i < 4; ++i) {
      const std::string text = "v" + std::to_string(++release) + "\n";
      Publish("ns1", "app", "a.txt", text);
      ASSERT_TRUE(HasContent(Out("ns1", "app", "a.txt"), text));
      std::this_thread::sleep_for(500ms);
    }
  }
  const Footprint during = FootprintOf(agent_process_->pid());
  ASSERT_TRUE(
      testing::WaitFor([&] { return agent_.Log().find("event gateway failing") != std::string::npos; }, kDeadline))
      << agent_.Log().substr(0, 6000);

  gateway.Set(MisbehavingGateway::Mode::kTake);
  // Every release since the start reached the gateway once it took events again.
  ASSERT_TRUE(testing::WaitFor([&] { return gateway.Versions().size() >= static_cast<std::size_t>(release); }, 90s))
      << gateway.Versions().size() << " of " << release << " releases' events arrived\n"
      << [&] {
           std::string lines;
           std::istringstream all(agent_.AllLogs());
           for (std::string line; std::getline(all, line);) {
             if (line.find("ushgateway") != std::string::npos || line.find("event") != std::string::npos) {
               lines += line.substr(0, 300) + "\n";
             }
           }
           return lines.substr(0, 8000);
         }();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return agent_.Log().find("event gateway delivering events again") != std::string::npos; }, kDeadline));
  const Footprint after = FootprintOf(agent_process_->pid());

  // No thread or descriptor per attempt: a few may come and go with the executor's load.
  EXPECT_LE(during.threads, before.threads + 3) << before.threads << " -> " << during.threads;
  EXPECT_LE(after.threads, before.threads + 3) << before.threads << " -> " << after.threads;
  EXPECT_LE(during.fds, before.fds + 3) << before.fds << " -> " << during.fds;
  EXPECT_LE(after.fds, before.fds + 3) << before.fds << " -> " << after.fds;
  const std::string log = agent_.Log();
  EXPECT_EQ(Count(log, "event gateway failing, change events are not delivered"), 1u) << log.substr(0, 6000);
  EXPECT_EQ(Count(log, "event gateway delivering events again"), 1u);
  StopAgentAndCheckLogs();
}

}  // namespace
}  // namespace corvane
