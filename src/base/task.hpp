#pragma once
// One thread per task (command bodies, the background loop, sign-in, the
// quit task...). There is deliberately no pool: a task may hold a lock across
// a long network wait, and a fixed pool could starve the others.
//
// Every task body runs inside an exception firewall: nothing escapes the
// thread (which would call std::terminate). A caller that must react to a
// failure (answer a command, clear a busy flag) passes `on_failure`; it is
// also called, on the spawning thread, when the thread cannot be started.

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace vellmora {

class Task {
 public:
  Task() = default;
  explicit Task(std::thread thread) : thread_(std::move(thread)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  // Dropping the handle detaches the thread: the task keeps running.
  ~Task() {
    if (thread_.joinable()) thread_.detach();
  }

  // False when the thread could not be started (or after join/detach).
  bool joinable() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

// Move-only callables are accepted (a body may own a promise or a descriptor).
using TaskBody = std::move_only_function<void()>;
using TaskFailure = std::move_only_function<void(std::exception_ptr)>;

// Starts `body` on a new thread named `name` (truncated to the 15 bytes the
// kernel keeps). An exception from `body` is caught and handed to
// `on_failure` on the task's thread; an exception from `on_failure` itself
// is swallowed. If the thread cannot be created, `on_failure` runs on the
// calling thread and the returned Task is not joinable.
Task spawn(std::string name, TaskBody body, TaskFailure on_failure = {});

}  // namespace vellmora
