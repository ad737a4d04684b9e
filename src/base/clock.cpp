/*
 * Implements real and virtual time behind one interface, plus the conversion to Unix seconds. In
 * the virtual clock one mutex guards both times and the list of deadlines, and one condition
 * variable serves both directions: advance() wakes sleepers, and sleepers announce their coming
 * and going to wait_for_sleepers().
 */
#include "base/clock.hpp"

#include <algorithm>

namespace vellmora {

Clock::WallTime SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

Clock::SteadyTime SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

bool SystemClock::sleep_until(SteadyTime deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  // Local to the call, so concurrent sleepers share nothing.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Only a stop request wakes this private condition variable; the wait
  // returns at the deadline otherwise (spurious wake-ups are re-waited).
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

VirtualClock::VirtualClock(WallTime wall_start)
    : wall_(wall_start), steady_(SteadyTime{std::chrono::hours{1000}}) {}

Clock::WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::SteadyTime VirtualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// With the clock at 1000 h, a sleep of 30 s stays blocked after advance(10 s) and returns true
// after a further advance(20 s). A stop requested before the call wins even over a deadline
// already passed.
bool VirtualClock::sleep_until(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (deadline <= steady_) return true;
  deadlines_.push_back(deadline);
  changed_.notify_all();  // wait_for_sleepers() may be watching
  // Returns the predicate's last value, so a stop that arrives once the deadline is reached still
  // gives true.
  const bool reached = changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
  // Removes one entry only; sleepers with equal deadlines each added their own, and equal entries
  // are interchangeable.
  deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
  changed_.notify_all();
  return reached;
}

void VirtualClock::advance(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    // Zero and negative durations move neither clock, which keeps steady time from going back.
    if (duration > Duration::zero()) {
      steady_ += duration;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
  }
  changed_.notify_all();
}

void VirtualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

// The caller must hold mutex_.
std::size_t VirtualClock::waiting_locked() const {
  return static_cast<std::size_t>(std::count_if(deadlines_.begin(), deadlines_.end(),
                                                [&](SteadyTime d) { return d > steady_; }));
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return waiting_locked();
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return waiting_locked() >= count; });
}

// `out` is left untouched when the result is false.
bool VirtualClock::next_deadline(SteadyTime& out) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (SteadyTime d : deadlines_) {
    if (d > steady_ && (!found || d < out)) {
      out = d;
      found = true;
    }
  }
  return found;
}

std::uint64_t unix_seconds(Clock::WallTime time) {
  const auto since_epoch = time.time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned result.
  if (since_epoch < Clock::WallTime::duration::zero()) return 0;
  // duration_cast truncates, which for a non-negative span is the floor.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t unix_now(const Clock& clock) {
  return unix_seconds(clock.wall_now());
}

std::uint64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace vellmora
