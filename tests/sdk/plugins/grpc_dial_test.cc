// A failed dial names its cause; on an executor's worker the look for the
// cause does not wait, yet a refusal from this host still shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "common/executor.h"
#include "sdk/plugins/common/channel_pool.h"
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

// A peer that takes the TCP connection but never speaks HTTP/2 keeps a
// channel connecting: its caller's own thread waits out the connect time-out,
// a worker does not wait at all and gets the channel as it is.
TEST(ChannelPoolAcquire, AWorkerNeverWaitsForTheDial) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof(bound);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  plugincommon::ChannelPool pool;

  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.Acquire(address, 300ms, 1 << 20, 1s).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 300ms);

  Executor executor(Executor::Options{.workers = 1, .max_workers = 1});
  TaskGroup tasks(executor);
  std::promise<bool> acquired;
  std::promise<std::chrono::steady_clock::duration> took;
  ASSERT_TRUE(tasks.Post([&] {
    const auto from = std::chrono::steady_clock::now();
    auto lease = pool.Acquire(address, 30s, 1 << 20, 1s);
    took.set_value(std::chrono::steady_clock::now() - from);
    acquired.set_value(lease.ok());
  }));
  EXPECT_TRUE(acquired.get_future().get());
  EXPECT_LT(took.get_future().get(), 10s) << "the worker waited for the dial";
  tasks.Close();
  ::close(listener);
}

}  // namespace
}  // namespace corvane
