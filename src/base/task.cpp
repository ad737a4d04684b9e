#include "base/task.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <utility>

namespace vellmora {
namespace {

void run_failure_handler(TaskFailure& on_failure, std::exception_ptr error) noexcept {
  if (!on_failure) return;
  try {
    on_failure(std::move(error));
  } catch (...) {
    // The handler is the last line; there is nobody left to tell.
  }
}

}  // namespace

Task spawn(std::string name, TaskBody body, TaskFailure on_failure) {
  // Linux keeps at most 15 bytes of a thread name.
  if (name.size() > 15) name.resize(15);
  // Shared so that the handler is still ours if the thread never starts.
  auto failure = std::make_shared<TaskFailure>(std::move(on_failure));
  try {
    std::thread thread([name = std::move(name), body = std::move(body), failure]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      try {
        if (body) body();
      } catch (...) {
        run_failure_handler(*failure, std::current_exception());
      }
    });
    return Task(std::move(thread));
  } catch (...) {
    // std::system_error when the thread cannot be created (or bad_alloc).
    run_failure_handler(*failure, std::current_exception());
    return Task();
  }
}

}  // namespace vellmora
