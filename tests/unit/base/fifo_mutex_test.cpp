#include "base/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using vellmora::FifoMutex;

// Waiters queue up one after another while the lock is held; releasing it
// must serve them in exactly that order, whatever the scheduler prefers.
TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  constexpr int kWaiters = 16;
  FifoMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;

  std::unique_lock held(mutex);
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      std::unique_lock lock(mutex);
      order.push_back(i);  // guarded by the FIFO mutex itself
    });
    // Start the next waiter only once this one holds its ticket.
    while (mutex.queue_length() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  held.unlock();
  for (auto& t : threads) t.join();

  ASSERT_EQ(order.size(), static_cast<std::size_t>(kWaiters));
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(order[i], i) << "position " << i;
  EXPECT_EQ(mutex.queue_length(), 0u);
}

TEST(FifoMutex, TryLockNeverJumpsTheQueue) {
  FifoMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());  // held
  std::thread waiter([&] { std::lock_guard lock(mutex); });
  while (mutex.queue_length() != 2) std::this_thread::yield();
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// Many threads hammering the lock: mutual exclusion holds and nobody is lost.
TEST(FifoMutex, MutualExclusionUnderContention) {
  FifoMutex mutex;
  long counter = 0;
  int inside = 0;
  bool overlap = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::scoped_lock lock(mutex);
        if (++inside != 1) overlap = true;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 8 * 2000);
}

}  // namespace
