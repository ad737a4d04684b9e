#include "base/interval.hpp"

namespace vellmora {

Interval::Interval(Clock& clock, Clock::Duration period)
    : clock_(clock),
      // A zero period would make the grid arithmetic divide by zero.
      period_(period > Clock::Duration::zero() ? period : Clock::Duration{1}),
      next_(clock.steady_now()) {}

bool Interval::tick(std::stop_token stop) {
  Clock::SteadyTime now = clock_.steady_now();
  if (now < next_) {
    if (!clock_.sleep_until(next_, stop)) return false;
    now = clock_.steady_now();
  }
  // This tick stands for the grid point next_. The following one is the
  // first grid point after now: every point we are late for is skipped.
  const Clock::Duration late = now - next_;
  next_ = now + period_ - (late % period_);
  return true;
}

}  // namespace vellmora
