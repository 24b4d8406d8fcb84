// A failed dial names its cause; on an executor's worker the look for the
// cause does not wait, yet a refusal from this host still shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "common/executor.h"
#include "sdk/plugins/common/grpc_dial.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on (bound once, then let go).
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(DialCause, ARefusedDialIsNamedOnAWorkerAsOnItsCallersThread) {
  const std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
  auto channel = plugincommon::NewChannel(address, 1 << 20, plugincommon::kProductKeepalive);
  ASSERT_TRUE(channel.ok());
  // Waiting for a state change polls the channel, so the refusal is seen at once.
  ASSERT_TRUE(testing::WaitFor([&] {
    const auto state = (*channel)->GetState(true);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return true;
    (void)(*channel)->WaitForStateChange(state, std::chrono::system_clock::now() + 100ms);
    return false;
  }));

  const std::string expected =
      "dial " + address + ": not connected within 500ms: connect " + address + ": Connection refused";
  EXPECT_EQ(plugincommon::NotConnectedText(**channel, address, 500ms), expected);

  Executor executor(Executor::Options{.workers = 1, .max_workers = 1});
  TaskGroup tasks(executor);
  std::promise<std::string> on_worker;
  ASSERT_TRUE(tasks.Post([&] { on_worker.set_value(plugincommon::NotConnectedText(**channel, address, 500ms)); }));
  EXPECT_EQ(on_worker.get_future().get(), expected);
}

}  // namespace
}  // namespace corvane
