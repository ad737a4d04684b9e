#pragma once
// A periodic timer on a Clock: the first tick comes at once; later ticks fall
// on the grid start + k * period. When the caller was busy past one or more
// grid points, the missed ticks are not replayed: the next tick comes at
// once, and the one after it is back on the original grid.

#include <stop_token>

#include "base/clock.hpp"

namespace vellmora {

class Interval {
 public:
  Interval(Clock& clock, Clock::Duration period);

  // Waits for the next tick. Returns false (without ticking) when `stop` is
  // requested while waiting.
  bool tick(std::stop_token stop = {});

  // When the next tick is due (the start time before the first tick).
  Clock::SteadyTime next_deadline() const { return next_; }
  Clock::Duration period() const { return period_; }

 private:
  Clock& clock_;
  Clock::Duration period_;
  Clock::SteadyTime next_;
};

}  // namespace vellmora
