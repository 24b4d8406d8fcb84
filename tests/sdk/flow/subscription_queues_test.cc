// Subscription queues: events of watched services queue up to 64; a full
// queue drops the event with the "buffer full" error line; services nobody
// watches are only noted at debug level.
#include <gtest/gtest.h>

#include <atomic>

#include "common/executor.h"
#include "corvane/log.h"
#include "sdk/flow/watch/subscription_queues.h"
#include "support/capturing_logger.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr char kBufferFull[] = "DoSubScribe Production orders pushToBufferChannel err:buffer full";

// An event told apart from the others by how many instances it says were added.
InstanceEvent Numbered(const ServiceKey& service, std::size_t n) {
  return InstanceEvent{.Service = service, .Added = std::vector<InstancePtr>(n)};
}

TEST(SubscriptionQueuesTest, QueuesWatchedEventsAndDropsWhenFullOrUnwatched) {
  auto log = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
  SubscriptionQueues queues;
  const ServiceKey orders{"Production", "orders"};

  EXPECT_FALSE(queues.Offer(InstanceEvent{.Service = orders}));
  EXPECT_EQ(log->Count("Production orders not watch"), 1u);

  auto queue = queues.Watch(orders);
  EXPECT_EQ(queues.Watch(orders), queue);  // one queue per service
  for (std::size_t i = 0; i < kSubscriptionQueueCapacity; ++i) {
    ASSERT_TRUE(queues.Offer(InstanceEvent{.Service = orders})) << i;
  }
  // Full: the second try comes after the pause, finds it still full and drops the event.
  (void)queues.Offer(InstanceEvent{.Service = orders});
  ASSERT_TRUE(testing::WaitFor([&] { return log->Count(kBufferFull) == 1u; }));

  for (std::size_t i = 0; i < kSubscriptionQueueCapacity; ++i) ASSERT_TRUE(queue->Next(1s)) << i;
  EXPECT_FALSE(queue->Next(10ms));
  EXPECT_TRUE(queues.Offer(InstanceEvent{.Service = orders}));

  queues.Close();
  EXPECT_TRUE(queue->Next(10ms));  // what was queued is still read
  EXPECT_FALSE(queue->Next(1s));   // then the end, at once
  EXPECT_FALSE(queues.Offer(InstanceEvent{.Service = orders}));
  EXPECT_EQ(log->Count(kBufferFull), 1u);
}

// The pause before the second try holds no thread: with the executor's only
// worker busy elsewhere, Offer still returns at once; a reader that makes room
// within the pause gets the waiting events, in the order they were offered.
TEST(SubscriptionQueuesTest, AFullQueueIsTriedAgainOnATimerAndKeepsTheOrder) {
  auto log = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
  Executor executor(Executor::Options{.workers = 1, .max_workers = 1});
  SubscriptionQueues queues(executor);
  const ServiceKey orders{"Production", "orders"};
  auto queue = queues.Watch(orders);
  for (std::size_t i = 0; i < kSubscriptionQueueCapacity; ++i) ASSERT_TRUE(queues.Offer(Numbered(orders, 0)));

  // The worker is held until both late events have been offered.
  std::atomic<bool> release{false};
  TaskGroup holder(executor);
  ASSERT_TRUE(holder.Post([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_TRUE(queues.Offer(Numbered(orders, 1)));
  ASSERT_TRUE(queue->Next(1s));  // room now, but the first late event is still waiting: the second waits behind it
  EXPECT_TRUE(queues.Offer(Numbered(orders, 2)));
  ASSERT_TRUE(queue->Next(1s));  // room for both
  release = true;

  for (std::size_t i = 2; i < kSubscriptionQueueCapacity; ++i) ASSERT_TRUE(queue->Next(1s)) << i;
  auto first = queue->Next(5s);
  auto second = queue->Next(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Added.size(), 1u);
  EXPECT_EQ(second->Added.size(), 2u);
  EXPECT_EQ(log->Count(kBufferFull), 0u);
  holder.Close();
}

// With a pause far longer than the test, the offering thread never waits in
// it, and closing ends the pending second try at once: nothing is delivered
// or logged afterwards.
TEST(SubscriptionQueuesTest, ThePauseHoldsNoThreadAndClosingEndsIt) {
  auto log = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
  constexpr auto kLongPause = std::chrono::hours(1);
  auto queues = std::make_unique<SubscriptionQueues>(Executor::Shared(), kLongPause);
  const ServiceKey orders{"Production", "orders"};
  auto queue = queues->Watch(orders);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i <= kSubscriptionQueueCapacity + 1; ++i) ASSERT_TRUE(queues->Offer(Numbered(orders, 0)));
  queues.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(log->Count(kBufferFull), 0u);
  for (std::size_t i = 0; i < kSubscriptionQueueCapacity; ++i) ASSERT_TRUE(queue->Next(1s)) << i;
  EXPECT_FALSE(queue->Next(10ms));
}

}  // namespace
}  // namespace corvane
