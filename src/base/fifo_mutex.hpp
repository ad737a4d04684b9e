#pragma once
// A ticket lock: waiters are served strictly in the order they arrived, so a
// command that queued behind the background task runs next, not whenever the
// scheduler lets it win. It is meant to be held across long waits (network,
// child processes): waiters block on a condition variable, never spin.
//
// Meets the Lockable requirements, so std::unique_lock / std::scoped_lock
// work with it. Not recursive; unlock from the thread that locked.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vellmora {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock() {
    std::unique_lock guard(state_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return now_serving_ == ticket; });
  }

  // Succeeds only when nobody holds the lock and nobody is queued.
  bool try_lock() {
    std::lock_guard guard(state_);
    if (now_serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }

  // The holder plus everyone queued behind it (0 when free). For tests and
  // diagnostics; the value may be stale as soon as it is returned.
  std::uint64_t queue_length() {
    std::lock_guard guard(state_);
    return next_ticket_ - now_serving_;
  }

  void unlock() {
    {
      std::lock_guard guard(state_);
      ++now_serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex state_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace vellmora
