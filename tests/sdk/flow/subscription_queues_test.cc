// Subscription queues: events of watched services queue up to 64; a full
// queue drops the event with the "buffer full" error line; services nobody
// watches are only noted at debug level.
#include <gtest/gtest.h>

#include "corvane/log.h"
#include "sdk/flow/watch/subscription_queues.h"
#include "support/capturing_logger.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_FALSE(queues.Offer(InstanceEvent{.Service = orders}));
  EXPECT_EQ(log->Count("DoSubScribe Production orders pushToBufferChannel err:buffer full"), 1u);

  for (std::size_t i = 0; i < kSubscriptionQueueCapacity; ++i) ASSERT_TRUE(queue->Next(1s)) << i;
  EXPECT_FALSE(queue->Next(10ms));
  EXPECT_TRUE(queues.Offer(InstanceEvent{.Service = orders}));

  queues.Close();
  EXPECT_TRUE(queue->Next(10ms));  // what was queued is still read
  EXPECT_FALSE(queue->Next(1s));   // then the end, at once
  EXPECT_FALSE(queues.Offer(InstanceEvent{.Service = orders}));
}

}  // namespace
}  // namespace corvane
