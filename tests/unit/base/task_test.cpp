#include "base/task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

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

}  // namespace
