// Change events while the event gateway misbehaves, with a real agent and
// centre: a gateway that hangs, then dribbles its answer a byte at a time, then
// answers 500, and at last takes the events. The agent keeps its threads and
// descriptors, says once that events are not delivered and once that they
// are again, and every release's event arrives after the recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "agent_e2e_fixture.h"
#include "support/test_gateway.h"

namespace corvane {
namespace {

using namespace agent_e2e;  // NOLINT(google-build-using-namespace): the fixture these tests run on
using namespace std::chrono_literals;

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
  testing::TestGateway gateway;
  gateway.Set(testing::GatewayMode::kHang);
  Settings("ns1", "app", {"a.txt"});
  Publish("ns1", "app", "a.txt", "v1\n");
  testing::DevCentreFlags flags;
  const std::string gateway_address = gateway.Address();
  flags.extra = {"--advertise-event-port", gateway_address.substr(gateway_address.rfind(':') + 1)};
  StartCentre(flags);
  StartAgent("ns1#app#a.txt", "");
  ASSERT_TRUE(HasContent(Out("ns1", "app", "a.txt"), "v1\n"));
  std::this_thread::sleep_for(1s);  // the agent settles before its footprint is taken
  const Footprint before = FootprintOf(agent_process_->pid());

  // Releases while the gateway misbehaves in each way, about two seconds each.
  int release = 1;
  const std::pair<testing::GatewayMode, int> kinds[] = {
      {testing::GatewayMode::kHang, 0}, {testing::GatewayMode::kDribble, 0}, {testing::GatewayMode::kAnswer, 500}};
  for (const auto& [mode, status] : kinds) {
    gateway.Set(mode, status);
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

  gateway.Set(testing::GatewayMode::kAnswer, 200);
  // Every release since the start reached the gateway once it took events again.
  ASSERT_TRUE(gateway.AwaitDelivered(static_cast<std::size_t>(release), 90s))
      << gateway.Delivered().size() << " of " << release << " releases' events arrived\n"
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
  std::printf("[ gateway ] threads %d -> %d -> %d, descriptors %d -> %d -> %d (before, while failing, after)\n",
              before.threads, during.threads, after.threads, before.fds, during.fds, after.fds);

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
