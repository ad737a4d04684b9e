#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/interval.hpp"

namespace {

using namespace std::chrono_literals;
using vellmora::Clock;
using vellmora::Interval;
using vellmora::VirtualClock;

TEST(UnixSeconds, WholeSecondsAndZeroBefore1970) {
  struct Case {
    const char* name;
    Clock::WallTime time;
    std::uint64_t expected;
  };
  const Clock::WallTime epoch{};
  const Case cases[] = {
      {"epoch", epoch, 0},
      {"0.999 s after", epoch + 999ms, 0},
      {"1.999 s after", epoch + 1999ms, 1},
      {"one second after", epoch + 1s, 1},
      {"1 ns before", epoch - 1ns, 0},
      {"in 1969", epoch - 24h * 200, 0},
      {"2026", epoch + 1'800'000'000s + 500ms, 1'800'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(vellmora::unix_seconds(c.time), c.expected) << c.name;
}

TEST(UnixSeconds, ReadsTheGivenClock) {
  VirtualClock clock(Clock::WallTime{} + 999ms);
  EXPECT_EQ(vellmora::unix_now(clock), 0u);
  clock.advance(1s);
  EXPECT_EQ(vellmora::unix_now(clock), 1u);
  clock.set_wall(Clock::WallTime{} - 1h);
  EXPECT_EQ(vellmora::unix_now(clock), 0u);
  EXPECT_GT(vellmora::unix_now(), 1'700'000'000u);  // the real clock is past 2023
}

TEST(SystemClock, StopWakesALongSleep) {
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread sleeper(
      [&] { result = vellmora::system_clock().sleep_for(1h, stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  // Already stopped: returns at once, reporting the stop.
  EXPECT_FALSE(vellmora::system_clock().sleep_for(1h, stop.get_token()));
  EXPECT_TRUE(vellmora::system_clock().sleep_for(1ms));
}

TEST(VirtualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  VirtualClock clock;
  const auto start = clock.steady_now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(30s));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  Clock::SteadyTime deadline;
  ASSERT_TRUE(clock.next_deadline(deadline));
  EXPECT_EQ(deadline - start, 30s);

  clock.advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(1s);
  EXPECT_EQ(clock.sleepers(), 0u);  // released at once, even before it runs
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.steady_now() - start, 30s);
  EXPECT_TRUE(clock.sleep_for(0s));  // nothing to wait for
}

TEST(VirtualClock, CountsOnlySleepersStillWaiting) {
  VirtualClock clock;
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (auto d : {10s, 20s, 30s}) {
    sleepers.emplace_back([&, d] {
      clock.sleep_for(d);
      ++woken;
    });
  }
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  clock.advance(20s);
  EXPECT_EQ(clock.sleepers(), 1u);  // the 10 s and 20 s sleepers are released
  Clock::SteadyTime next;
  ASSERT_TRUE(clock.next_deadline(next));
  EXPECT_EQ(next, clock.steady_now() + 10s);
  EXPECT_FALSE(clock.wait_for_sleepers(2, 20ms));
  clock.advance(10s);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(clock.next_deadline(next));
}

TEST(VirtualClock, StopWakesASleeper) {
  VirtualClock clock;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.sleep_for(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Records the virtual time of each tick of an interval run on a worker.
class IntervalRun {
 public:
  IntervalRun(VirtualClock& clock, Clock::Duration period)
      : clock_(clock), start_(clock.steady_now()), interval_(clock, period) {
    worker_ = std::jthread([this](std::stop_token stop) {
      while (interval_.tick(stop)) {
        std::lock_guard lock(mutex_);
        ticks_.push_back(clock_.steady_now() - start_);
        changed_.notify_all();
      }
    });
  }

  // Waits until `count` ticks happened and the worker sleeps again.
  std::vector<Clock::Duration> ticks_after(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ticks_.size() >= count; });
    lock.unlock();
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    lock.lock();
    return ticks_;
  }

  Clock::Duration next_offset() const { return interval_.next_deadline() - start_; }

 private:
  VirtualClock& clock_;
  Clock::SteadyTime start_;
  Interval interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::Duration> ticks_;
  std::jthread worker_;  // last: stopped and joined first
};

TEST(Interval, FirstTickAtOnceThenOnTheGridSkippingMissedTicks) {
  VirtualClock clock;
  IntervalRun run(clock, 30s);
  using D = std::vector<Clock::Duration>;

  EXPECT_EQ(run.ticks_after(1), (D{0s}));
  clock.advance(30s);
  EXPECT_EQ(run.ticks_after(2), (D{0s, 30s}));

  // The loop was held up past the ticks due at 60, 90 and 120 s: one late
  // tick at once, then back on the original grid at 150 s (not at 155 s).
  clock.advance(95s);
  EXPECT_EQ(run.ticks_after(3), (D{0s, 30s, 125s}));
  EXPECT_EQ(run.next_offset(), 150s);
  clock.advance(25s);
  EXPECT_EQ(run.ticks_after(4), (D{0s, 30s, 125s, 150s}));

  // Late by less than a period: the next tick keeps its grid point too.
  clock.advance(40s);
  EXPECT_EQ(run.ticks_after(5), (D{0s, 30s, 125s, 150s, 190s}));
  EXPECT_EQ(run.next_offset(), 210s);
}

TEST(Interval, StopEndsTheWait) {
  VirtualClock clock;
  Interval interval(clock, 30s);
  std::stop_source stop;
  EXPECT_TRUE(interval.tick(stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(interval.tick(stop.get_token()));
}

}  // namespace
