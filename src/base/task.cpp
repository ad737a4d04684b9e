#include "base/task.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/heap.hpp"

namespace vellmora {
namespace {

// What an idle worker is called, so that a thread listing never shows the
// name of a task that ended long ago.
constexpr const char* kIdleName = "task-idle";

void run_failure_handler(TaskFailure& on_failure, std::exception_ptr error) noexcept {
  if (!on_failure) return;
  try {
    on_failure(std::move(error));
  } catch (...) {
    // The handler is the last line; there is nobody left to tell.
  }
}

}  // namespace

void Task::join() {
  if (!done_) return;
  {
    std::unique_lock lock(done_->mutex);
    done_->changed.wait(lock, [&] { return done_->done; });
  }
  done_.reset();
}

struct TaskRuntime::Worker {
  std::thread thread;
  std::condition_variable wake;
  std::optional<Job> job;
};

TaskRuntime::TaskRuntime(std::chrono::milliseconds idle_lifetime) : idle_lifetime_(idle_lifetime) {}

TaskRuntime::~TaskRuntime() {
  stop_and_join(std::chrono::milliseconds::max());
}

Task TaskRuntime::spawn(std::string name, TaskBody body, TaskFailure on_failure) {
  // Linux keeps at most 15 bytes of a thread name.
  if (name.size() > 15) name.resize(15);
  // Shared so that the handler is still ours if the task never starts.
  auto failure = std::make_shared<TaskFailure>(std::move(on_failure));
  auto done = std::make_shared<detail::TaskDone>();
  Job job{std::move(name), std::move(body), failure, done};

  std::unique_lock lock(mutex_);
  if (refusing_) {
    lock.unlock();
    run_failure_handler(
        *failure, std::make_exception_ptr(std::runtime_error("the task runtime has stopped")));
    return Task();
  }
  join_retired_locked(lock);
  ++busy_;
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->job = std::move(job);
    worker->wake.notify_one();
    return Task(std::move(done));
  }
  // Every worker is busy (or there is none): the task gets a new one. It
  // waits for the lock we hold, so it starts only once it is registered.
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  raw->job = std::move(job);
  try {
    raw->thread = std::thread([this, raw] { work(*raw); });
  } catch (...) {
    // std::system_error when the thread cannot be created (or bad_alloc).
    --busy_;
    std::exception_ptr error = std::current_exception();
    lock.unlock();
    run_failure_handler(*failure, std::move(error));
    return Task();
  }
  workers_.push_back(std::move(worker));
  ++started_;
  return Task(std::move(done));
}

void TaskRuntime::work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job job = std::move(*self.job);
    self.job.reset();
    lock.unlock();

    pthread_setname_np(pthread_self(), job.name.c_str());
    try {
      if (job.body) job.body();
    } catch (...) {
      run_failure_handler(*job.on_failure, std::current_exception());
    }
    // The body's captures go before anyone who joins hears of the end.
    job.body = nullptr;
    job.on_failure.reset();
    if (take_heap_release_request()) release_free_heap();
    pthread_setname_np(pthread_self(), kIdleName);
    {
      std::lock_guard done(job.done->mutex);
      job.done->done = true;
    }
    job.done->changed.notify_all();
    job.done.reset();

    lock.lock();
    --busy_;
    if (refusing_) break;
    idle_.push_back(&self);
    self.wake.wait_for(lock, idle_lifetime_, [&] { return self.job.has_value() || refusing_; });
    if (self.job) continue;
    // Nobody handed us a task in time (or the runtime stops): we are still
    // on the idle list.
    std::erase(idle_, &self);
    break;
  }
  if (!refusing_) {
    // A worker ends only after a burst of work has been over for its whole
    // idle lifetime. The allocator keeps what such a burst freed (a large
    // subscription parsed, thousands of nodes encoded) in the arenas of the
    // threads that did it; give it back now that the burst is over. No
    // task is handed to us meanwhile: we are off the idle list.
    lock.unlock();
    release_free_heap();
    lock.lock();
  }
  // The thread is joined by the next spawn or by stop_and_join; after this
  // the worker touches nothing of the runtime.
  auto own =
      std::find_if(workers_.begin(), workers_.end(),
                   [&](const std::unique_ptr<Worker>& worker) { return worker.get() == &self; });
  retired_.push_back(std::move(*own));
  workers_.erase(own);
  all_ended_.notify_all();
}

void TaskRuntime::join_retired_locked(std::unique_lock<std::mutex>&) {
  // A retired worker released the lock for the last time when it retired,
  // so joining it here cannot wait for us.
  for (auto& worker : retired_) worker->thread.join();
  retired_.clear();
}

bool TaskRuntime::stop_and_join(std::chrono::milliseconds limit) {
  stop_.request_stop();
  std::unique_lock lock(mutex_);
  refusing_ = true;
  for (Worker* worker : idle_) worker->wake.notify_one();
  auto all_gone = [&] { return busy_ == 0 && workers_.empty(); };
  bool ended = true;
  if (limit == std::chrono::milliseconds::max())
    all_ended_.wait(lock, all_gone);
  else
    ended = all_ended_.wait_for(lock, limit, all_gone);
  join_retired_locked(lock);
  return ended;
}

TaskRuntime::Counts TaskRuntime::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{workers_.size(), idle_.size(), started_};
}

TaskRuntime& task_runtime() {
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

Task spawn(std::string name, TaskBody body, TaskFailure on_failure) {
  return task_runtime().spawn(std::move(name), std::move(body), std::move(on_failure));
}

std::stop_token task_stop_token() {
  return task_runtime().stop_token();
}

}  // namespace vellmora
