#include "base/task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fifo_mutex.hpp"
#include "base/heap.hpp"

namespace {

using namespace std::chrono_literals;
using vellmora::TaskRuntime;

// Waits (generously) for the runtime to reach a state; workers go idle
// just after the task they ran reports its end.
bool eventually(const std::function<bool()>& reached) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Spawn, RunsTheBodyOnANamedThread) {
  std::promise<std::string> name;
  vellmora::Task task = vellmora::spawn("background-refresh-task", [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  ASSERT_TRUE(task.joinable());
  task.join();
  EXPECT_EQ(name.get_future().get(), "background-refr");  // the kernel keeps 15 bytes
}

TEST(Spawn, TakesMoveOnlyBodies) {
  std::promise<int> promise;
  std::future<int> result = promise.get_future();
  auto value = std::make_unique<int>(5);
  vellmora::spawn("move-only", [promise = std::move(promise), value = std::move(value)]() mutable {
    promise.set_value(*value);
  }).join();
  EXPECT_EQ(result.get(), 5);
}

TEST(Spawn, ExceptionsStopAtTheFirewall) {
  std::promise<std::string> seen;
  vellmora::spawn(
      "failing", [] { throw std::runtime_error("boom"); },
      [&](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          seen.set_value(e.what());
        }
      })
      .join();
  EXPECT_EQ(seen.get_future().get(), "boom");

  // Neither a throwing body without a handler nor a throwing handler may
  // take the process down.
  vellmora::spawn("no-handler", [] { throw 42; }).join();
  vellmora::spawn(
      "bad-handler", [] { throw 1; }, [](std::exception_ptr) { throw 2; })
      .join();
}

TEST(Spawn, DroppedHandleLeavesTheTaskRunning) {
  std::promise<void> go;
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  {
    auto task = vellmora::spawn("detached", [done, started = go.get_future().share()] {
      started.wait();
      done->set_value(7);
    });
  }  // handle dropped while the body waits
  go.set_value();
  EXPECT_EQ(result.get(), 7);
}

TEST(TaskRuntime, AnIdleWorkerTakesTheNextTask) {
  TaskRuntime runtime(1h);
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    runtime.spawn("poll", [&] { ran.push_back(std::this_thread::get_id()); }).join();
    ASSERT_TRUE(eventually([&] { return runtime.counts().idle == 1; })) << "after task " << i;
  }
  EXPECT_EQ(runtime.counts().started, 1u);
  for (const auto& id : ran) EXPECT_EQ(id, ran.front());
}

TEST(TaskRuntime, GrowsWhenEveryWorkerIsBusyAndReusesThemAll) {
  TaskRuntime runtime(1h);
  constexpr int kTasks = 6;
  for (int round = 0; round < 2; ++round) {
    // Each task waits until all of them run at once: this only ends when
    // every task has a worker of its own.
    std::latch all_running(kTasks);
    std::vector<vellmora::Task> tasks;
    for (int i = 0; i < kTasks; ++i)
      tasks.push_back(runtime.spawn("busy", [&] { all_running.arrive_and_wait(); }));
    for (auto& task : tasks) task.join();
    EXPECT_EQ(runtime.counts().started, static_cast<std::uint64_t>(kTasks)) << "round " << round;
    ASSERT_TRUE(eventually([&] { return runtime.counts().idle == kTasks; }));
  }
}

// A task that holds a lock across a long wait starves nobody: the task it
// waits for, and one queued behind the lock, each get a worker.
TEST(TaskRuntime, NoTaskWaitsForAWorkerWhileALockIsHeldAcrossAWait) {
  TaskRuntime runtime(1h);
  vellmora::FifoMutex core;
  std::promise<void> locked, release;
  auto released = release.get_future().share();
  std::promise<void> queued_ran;
  auto holder = runtime.spawn("holder", [&] {
    std::unique_lock lock(core);
    locked.set_value();
    released.wait();
  });
  locked.get_future().wait();
  auto queued = runtime.spawn("queued", [&] {
    std::unique_lock lock(core);
    queued_ran.set_value();
  });
  ASSERT_TRUE(eventually([&] { return core.queue_length() == 2; }));
  auto releaser = runtime.spawn("releaser", [&] { release.set_value(); });
  EXPECT_EQ(queued_ran.get_future().wait_for(20s), std::future_status::ready);
  holder.join();
  queued.join();
  releaser.join();
  EXPECT_EQ(runtime.counts().started, 3u);
}

TEST(TaskRuntime, IdleWorkersEnd) {
  TaskRuntime runtime(20ms);
  std::latch both(2);
  auto a = runtime.spawn("a", [&] { both.arrive_and_wait(); });
  auto b = runtime.spawn("b", [&] { both.arrive_and_wait(); });
  a.join();
  b.join();
  EXPECT_TRUE(eventually([&] { return runtime.counts().workers == 0; }));
  // A later task starts a worker again.
  bool ran = false;
  runtime.spawn("later", [&] { ran = true; }).join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(runtime.counts().started, 3u);
}

TEST(TaskRuntime, StopEndsTheLoopsJoinsTheWorkersAndRefusesLaterTasks) {
  TaskRuntime runtime(1h);
  std::promise<void> looping;
  bool loop_saw_stop = false;
  runtime.spawn("loop", [&, stop = runtime.stop_token()] {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    looping.set_value();
    loop_saw_stop = !wake.wait(lock, stop, [] { return false; });
  });
  runtime.spawn("short", [] {}).join();
  looping.get_future().wait();
  ASSERT_TRUE(runtime.stop_and_join(20s));
  EXPECT_TRUE(loop_saw_stop);
  EXPECT_EQ(runtime.counts().workers, 0u);

  const auto caller = std::this_thread::get_id();
  std::thread::id refused_on;
  auto late = runtime.spawn(
      "late", [] { ADD_FAILURE() << "ran after the stop"; },
      [&](std::exception_ptr) { refused_on = std::this_thread::get_id(); });
  EXPECT_FALSE(late.joinable());
  EXPECT_EQ(refused_on, caller);
}

TEST(TaskRuntime, StopGivesUpOnATaskThatOutlivesTheLimit) {
  TaskRuntime runtime(1h);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto stubborn = runtime.spawn("stubborn", [released] { released.wait(); });
  EXPECT_FALSE(runtime.stop_and_join(50ms));
  EXPECT_EQ(runtime.counts().workers, 1u);
  release.set_value();
  stubborn.join();
}

// The process's private dirty memory in KiB: what the system could not
// take back without writing it out.
long private_dirty_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  constexpr std::string_view kKey = "Private_Dirty:";
  for (std::string line; std::getline(rollup, line);)
    if (line.starts_with(kKey)) return std::stol(line.substr(kKey.size()));
  return -1;
}

TEST(TaskRuntime, ATaskThatAsksGivesBackTheHeapItFreedWhenItEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps heaps of its own";
#endif
  ASSERT_GT(private_dirty_kib(), 0);
  // About 32 MiB of small blocks, freed below one that stays: the heap's
  // top cannot shrink past it, so without the release all of it stays
  // resident, as after building a large configuration.
  constexpr int kBlocks = 160'000;
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "asked" : "not asked");
    TaskRuntime runtime(1h);  // the worker outlives the test: no release on retiring
    char* pin = nullptr;
    vellmora::release_free_heap();  // nothing an earlier case left counts
    const long before = private_dirty_kib();
    runtime
        .spawn("heavy",
               [&] {
                 std::vector<char*> blocks;
                 blocks.reserve(kBlocks);
                 for (int i = 0; i < kBlocks; ++i) {
                   blocks.push_back(new char[200]);
                   blocks.back()[0] = static_cast<char>(i);
                 }
                 pin = new char[200];
                 for (char* block : blocks) delete[] block;
                 if (ask) vellmora::release_free_heap_after_task();
               })
        .join();
    const long kept_kib = private_dirty_kib() - before;
    delete[] pin;
    if (ask)
      EXPECT_LT(kept_kib, 8 * 1024);
    else
      EXPECT_GT(kept_kib, 24 * 1024);  // the fixture does pin what it freed
  }
}

}  // namespace
