// The register-state manager: heartbeats on the executor every TTL, a fresh
// registration with the "async-regis" header after more than two failed
// heartbeats in a row (not sooner than the minimum register interval), and no
// task left after Remove or Destroy. One TTL second lasts 20 ms here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "sdk/flow/provider/register_state.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct FakeServer {
  std::atomic<int> heartbeats{0};
  std::atomic<bool> heartbeats_fail{false};
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> registrations;

  RegisterStateManager::HeartbeatCall Heartbeat() {
    return [this](const InstanceHeartbeatRequest&) -> SDKStatus {
      ++heartbeats;
      if (heartbeats_fail) return Fail(NewSDKError(ErrCodeServerUserError, nullptr, "instance is not registered"));
      return {};
    };
  }
  RegisterStateManager::RegisterCall Register() {
    return [this](const InstanceRegisterRequest&, const std::map<std::string, std::string>& header) -> SDKStatus {
      std::lock_guard lock(mu);
      registrations.push_back(header);
      heartbeats_fail = false;  // the server knows the instance again
      return {};
    };
  }
  std::size_t Registrations() {
    std::lock_guard lock(mu);
    return registrations.size();
  }
};

InstanceRegisterRequest Instance(int ttl) {
  return InstanceRegisterRequest{
      .Service = "orders", .Namespace = "Production", .Host = "10.0.0.5", .Port = 8080, .TTL = ttl};
}

RegisterStateOptions Fast(std::chrono::nanoseconds min_register_interval) {
  return RegisterStateOptions{.MinRegisterInterval = min_register_interval, .TTLUnit = 20ms};
}

TEST(RegisterStateTest, HeartbeatsEveryTtlAndReRegistersWithTheHeaderAfterThreeFailures) {
  FakeServer server;
  RegisterStateManager states(Fast(0ms));
  states.Put(Instance(1), server.Heartbeat(), server.Register());
  ASSERT_TRUE(testing::WaitFor([&] { return server.heartbeats >= 3; }));
  EXPECT_EQ(server.Registrations(), 0u);

  const int before = server.heartbeats;
  server.heartbeats_fail = true;
  ASSERT_TRUE(testing::WaitFor([&] { return server.Registrations() == 1; }));
  // Three failures in a row (more than two) come before the registration.
  EXPECT_GE(server.heartbeats - before, 3);
  {
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.registrations[0], (std::map<std::string, std::string>{{"async-regis", "true"}}));
  }
  // Heartbeats go on after the fresh registration.
  const int after = server.heartbeats;
  ASSERT_TRUE(testing::WaitFor([&] { return server.heartbeats >= after + 2; }));
  EXPECT_EQ(server.Registrations(), 1u);
}

TEST(RegisterStateTest, ARecentRegistrationHoldsTheNextOneBack) {
  FakeServer server;
  RegisterStateManager states(Fast(1h));
  states.Put(Instance(1), server.Heartbeat(), server.Register());
  server.heartbeats_fail = true;
  ASSERT_TRUE(testing::WaitFor([&] { return server.heartbeats >= 6; }));
  EXPECT_EQ(server.Registrations(), 0u);
}

TEST(RegisterStateTest, RemoveDestroyAndMissingTtlLeaveNoTaskRunning) {
  FakeServer server;
  RegisterStateManager states(Fast(0ms));
  states.Put(Instance(0), server.Heartbeat(), server.Register());  // no TTL: nothing to keep alive
  EXPECT_EQ(states.Size(), 0u);

  states.Put(Instance(1), server.Heartbeat(), server.Register());
  ASSERT_TRUE(testing::WaitFor([&] { return server.heartbeats >= 1; }));
  states.Remove(RegisterStateManager::KeyOf("Production", "orders", "10.0.0.5", 8080));
  EXPECT_EQ(states.Size(), 0u);
  const int removed_at = server.heartbeats;
  std::this_thread::sleep_for(100ms);  // five TTLs of the shortened clock
  EXPECT_EQ(server.heartbeats, removed_at);

  states.Put(Instance(1), server.Heartbeat(), server.Register());
  ASSERT_TRUE(testing::WaitFor([&] { return server.heartbeats > removed_at; }));
  states.Destroy();
  const int destroyed_at = server.heartbeats;
  states.Put(Instance(1), server.Heartbeat(), server.Register());  // refused after Destroy
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.heartbeats, destroyed_at);
  EXPECT_EQ(states.Size(), 0u);
}

}  // namespace
}  // namespace corvane
