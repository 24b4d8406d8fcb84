/*
 * Checks BlockingQueue, a bounded queue whose Put waits while it is full and whose Get waits while
 * it is empty. Close wakes every waiter: a waiting putter gets false and later puts fail, while
 * readers still receive what was queued before getting an empty optional. Get also ends on a stop
 * request, and GetFor ends on a timeout, both returning an empty optional.
 */
#include "corvane/base/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane {
namespace {

TEST(BlockingQueue, DeliversInOrderAndHoldsThePutterWhileFull) {
  BlockingQueue<int> queue(2);
  ASSERT_TRUE(queue.Put(1));
  ASSERT_TRUE(queue.Put(2));
  EXPECT_FALSE(queue.TryPut(3));

  std::atomic<bool> third_in{false};
  std::thread producer([&] {
    queue.Put(3);
    third_in = true;
  });
  // The producer must still be waiting: nothing has made room yet.
  EXPECT_FALSE(testing::WaitFor([&] { return third_in.load(); }, std::chrono::milliseconds(50)));
  EXPECT_EQ(queue.Get(), 1);
  producer.join();
  EXPECT_TRUE(third_in);
  EXPECT_EQ(queue.Get(), 2);
  EXPECT_EQ(queue.Get(), 3);
}

TEST(BlockingQueue, CloseWakesEveryoneAndDrainsWhatIsLeft) {
  BlockingQueue<int> queue(1);
  // The closer runs on its own thread, so Close may come before or after Get starts waiting; the
  // result must be the same either way.
  std::thread reader_of_empty([&] {
    BlockingQueue<int> empty(1);
    std::thread closer([&] { empty.Close(); });
    EXPECT_EQ(empty.Get(), std::nullopt);
    closer.join();
  });
  reader_of_empty.join();

  ASSERT_TRUE(queue.Put(7));
  // Capacity 1 is already taken by 7, so this Put waits until Close ends it with false.
  std::thread blocked_putter([&] { EXPECT_FALSE(queue.Put(8)); });
  queue.Close();
  blocked_putter.join();
  EXPECT_EQ(queue.Get(), 7);
  EXPECT_EQ(queue.Get(), std::nullopt);
  EXPECT_FALSE(queue.Put(9));
}

TEST(BlockingQueue, StopTokenAndTimeOutEndWaits) {
  BlockingQueue<int> queue(1);
  std::stop_source stop;
  std::thread reader([&] { EXPECT_EQ(queue.Get(stop.get_token()), std::nullopt); });
  stop.request_stop();
  reader.join();
  EXPECT_EQ(queue.GetFor(std::chrono::milliseconds(10)), std::nullopt);
  ASSERT_TRUE(queue.Put(1));
  EXPECT_EQ(queue.GetFor(std::chrono::milliseconds(10)), 1);
}

}  // namespace
}  // namespace corvane
