#pragma once
// Time for everything that waits or measures. Code that sleeps takes a Clock
// so that tests can run 30-second loops in microseconds on a VirtualClock.
//
// Sleeps are interruptible: pass a std::stop_token and a request_stop() on
// its source wakes the sleeper at once (shutdown, a cancelled sign-in).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace vellmora {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The system (calendar) clock; may jump. Only for times stored in records.
  virtual WallTime wall_now() const = 0;
  // A monotonic clock for deadlines and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Sleeps until `deadline` on the monotonic clock. Returns true when the
  // deadline was reached, false when `stop` was requested first (also when it
  // was requested before the call).
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop = {}) = 0;

  bool sleep_for(Duration duration, std::stop_token stop = {}) {
    return sleep_until(steady_now() + duration, std::move(stop));
  }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override;
  SteadyTime steady_now() const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop = {}) override;
};

// The process-wide SystemClock (stateless, safe from any thread).
Clock& system_clock();

// A clock for tests: time stands still until the test calls advance().
// Sleepers wake only when virtual time reaches their deadline, or when
// their stop token is triggered. Both clocks move together.
class VirtualClock final : public Clock {
 public:
  // Wall time starts at `wall_start`; the steady clock at an arbitrary
  // non-zero point.
  explicit VirtualClock(WallTime wall_start = WallTime{std::chrono::seconds{1'800'000'000}});

  WallTime wall_now() const override;
  SteadyTime steady_now() const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop = {}) override;

  // Moves both clocks forward and wakes every sleeper whose deadline passed.
  void advance(Duration duration);
  // Sets the wall clock alone (the monotonic clock never goes back), e.g. to
  // a time before 1970.
  void set_wall(WallTime wall);

  // Sleepers whose deadline lies in the future (those that advance() already
  // released no longer count, even if their thread has not run yet).
  std::size_t sleepers() const;
  // Waits (in real time, at most `timeout`) until at least `count` sleepers
  // are waiting. Returns false on time-out. Use it to advance only once the
  // code under test has gone to sleep.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  // The earliest deadline of the waiting sleepers, if any.
  bool next_deadline(SteadyTime& out) const;

 private:
  std::size_t waiting_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  SteadyTime steady_;
  std::vector<SteadyTime> deadlines_;  // one entry per sleeper
};

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock; the
// fraction is dropped; 0 for a clock set before 1970.
std::uint64_t unix_now();
// The same for a given clock (tests use a VirtualClock).
std::uint64_t unix_now(const Clock& clock);
// The same conversion for a given wall time.
std::uint64_t unix_seconds(Clock::WallTime time);

}  // namespace vellmora
