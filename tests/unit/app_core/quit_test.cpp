/*
 * Checks how exit requests, the quit task, AppCore's lock and the update service work together. A
 * rig delivers a run event to `on_run_event` with hooks taken from a scripted stop. The quit task
 * then runs on its own thread, takes AppCore and blocks in the stop until the test releases it.
 * Tests follow it through the shared phase, the call counters and the fake app's log. A test that
 * never releases the stop leaves that to the rig's destructor.
 */
#include "app/quit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_app.hpp"
#include "support.hpp"
#include "unit/updates/fake_updater.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"

namespace vellmora::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// A stop_connection whose outcome the test decides and releases, counting
// its calls and whether AppCore was locked while it ran.
class ScriptedStop {
 public:
  // The hook reads this on the quit task's thread, so it is set before the request is delivered.
  bool succeed = true;

  QuitHooks hooks(SharedCore& core) {
    QuitHooks hooks;
    // The hooks keep pointers to this object and the core, so both must outlive a running quit
    // task.
    hooks.stop_connection = [this, &core](AppCore&) -> Result<void> {
      std::unique_lock guard(mutex_);
      ++calls_;
      // The queue length counts the holder as well as those waiting: 1 means locked with nobody
      // behind, 2 means one more waits.
      locked_during_call_ = core.mutex.queue_length() >= 1;
      changed_.notify_all();
      // Waiting gives up `mutex_`, so the counters can be read while the stop is blocked.
      // `released_` is never reset, so once it is set, later calls pass straight through.
      changed_.wait(guard, [&] { return released_; });
      if (succeed) return {};
      return std::unexpected(make_local_error("无法停止连接进程"));
    };
    hooks.stop_tasks = [this, &core] {
      std::lock_guard guard(mutex_);
      ++tasks_stopped_;
      // Combined with the stop's own result: the flag ends up true only if both hooks saw AppCore
      // locked.
      locked_during_call_ = locked_during_call_ && core.mutex.queue_length() >= 1;
    };
    return hooks;
  }
  // May come before the request as well as after it; released early, the stop does not block at
  // all.
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_for_calls(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return calls_ >= count; });
  }
  int calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  bool locked_during_call() {
    std::lock_guard guard(mutex_);
    return locked_during_call_;
  }
  int tasks_stopped() {
    std::lock_guard guard(mutex_);
    return tasks_stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int tasks_stopped_ = 0;
  bool released_ = false;
  bool locked_during_call_ = false;
};

// The callback holds this object's address. A copy would still set `held_back` on the first
// object, so it is used in place and must live until the handler returns.
struct ExitRequest {
  RunEvent event;
  bool held_back = false;

  explicit ExitRequest(RunEvent::Kind kind = RunEvent::Kind::exit_requested) {
    event.kind = kind;
    event.prevent_exit = [this] { held_back = true; };
  }
};

// For conditions that have no condition variable, such as the phase. The condition is checked
// before the deadline, so one that already holds passes at once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct RunEventRig {
  RunEventRig() { app.states().manage(std::make_shared<AppState>(AppState{rig.core, rig.engine})); }
  // A quit task still inside its locked body would outlive the fake app.
  ~RunEventRig() {
    // The release must come first: a task blocked in the stop holds AppCore, and the lock below
    // would then never be granted.
    stop.release();
    // Taken only to wait: the lock is granted once a task inside its locked body has left it.
    // After that the members can be destroyed, `stop` first, although the hooks point into it.
    rig.core->mutex.lock();
    rig.core->mutex.unlock();
  }

  // Gives the app an update service in the wanted state. A rig that never calls this has none
  // registered, which is how the plain quit tests run.
  void register_update(bool busy, std::string_view update_phase) {
    updates::UpdateEnvironment env;
    env.data_dir = rig.dir.path();
    env.update_busy = std::make_shared<std::atomic<bool>>(busy);
    env.clock = &rig.clock;
    auto service = updates::make_update_service(std::move(env));
    service->status.phase = std::string(update_phase);
    app.states().manage(service);
  }

  // Reports whether the handler held the exit back. The request is a local, so the answer has to
  // be in place when `on_run_event` returns; the quit task itself may still be running then.
  bool deliver(RunEvent::Kind kind = RunEvent::Kind::exit_requested) {
    ExitRequest request(kind);
    on_run_event(phase, app, request.event, stop.hooks(*rig.core));
    return request.held_back;
  }

  FakeApp app;
  testing::CoreFixture rig{&app};
  ShutdownPhase phase = new_shutdown_phase();
  ScriptedStop stop;
};

// Tests use the rig's members by their bare names, while table tests can still build a fresh rig
// for each case.
class RunEventTest : public ::testing::Test, public RunEventRig {};

TEST_F(RunEventTest, TwoExitRequestsStartOneQuitTaskAndTheExitPassesAfterTheStop) {
  EXPECT_TRUE(deliver()) << "first request is held back";
  ASSERT_TRUE(stop.wait_for_calls(1));
  EXPECT_EQ(phase->load(), kPhaseShuttingDown);
  EXPECT_TRUE(deliver()) << "second request is held back too";
  EXPECT_EQ(phase->load(), kPhaseShuttingDown);
  // A second quit task would need a moment to reach the lock, so the check for its absence allows
  // it 20 ms.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.core->mutex.queue_length(), 1u) << "a second quit task would queue on AppCore";

  stop.release();
  ASSERT_TRUE(app.wait_for("exit 0"));
  EXPECT_EQ(phase->load(), kPhaseDone);
  EXPECT_EQ(stop.calls(), 1) << "one quit task only";
  EXPECT_TRUE(stop.locked_during_call()) << "the stop runs with AppCore locked";
  EXPECT_EQ(stop.tasks_stopped(), 1) << "the tasks are told to stop, under the lock";

  EXPECT_FALSE(deliver()) << "phase 2 lets the exit through";
  // The last request passed without starting the sequence again, so the log still holds one entry.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"exit 0"}));
}

TEST_F(RunEventTest, AFailedStopKeepsTheApplicationAndShowsTheWindow) {
  stop.succeed = false;
  stop.release();
  EXPECT_TRUE(deliver());
  ASSERT_TRUE(app.wait_for("focus"));
  // Polled, so the test does not depend on whether the phase goes back before or after the window
  // is focused.
  EXPECT_TRUE(wait_until([&] { return phase->load() == kPhaseRunning; }));
  EXPECT_EQ(app.log(), (std::vector<std::string>{"show", "focus"}))
      << "shown and focused, never unminimized; no exit";

  EXPECT_EQ(stop.tasks_stopped(), 0) << "the application goes on: its tasks too";

  // The next request starts over from phase 0.
  EXPECT_TRUE(deliver());
  // The counter runs on across requests, so 2 is the first call plus this one. The stop is still
  // released and does not block.
  ASSERT_TRUE(stop.wait_for_calls(2));
}

TEST_F(RunEventTest, AFailedStopWithoutAWindowShowsNothing) {
  app.has_window = false;
  stop.succeed = false;
  stop.release();
  EXPECT_TRUE(deliver());
  // No window operation can be waited for here, so the stop call shows that the task ran. The
  // phase alone would not, as `kPhaseRunning` is also its value before the request.
  ASSERT_TRUE(stop.wait_for_calls(1));
  EXPECT_TRUE(wait_until([&] { return phase->load() == kPhaseRunning; }));
  EXPECT_TRUE(app.log().empty());
}

// The busy flag alone does not decide: downloading and installing refuse the exit, while
// restarting, also busy, lets the quit task start and reach "exit 0".
TEST_F(RunEventTest, AnUpdateInProgressRefusesTheExit) {
  struct Case {
    const char* name;
    bool busy;
    std::string_view update_phase;
    bool quit_starts;
  } cases[] = {
      {"downloading", true, updates::phase::downloading, false},
      {"installing", true, updates::phase::installing, false},
      {"restarting", true, updates::phase::restarting, true},
      {"not busy", false, updates::phase::available, true},
  };
  for (const Case& c : cases) {
    // A fresh rig per case, since the phase, the log and the managed service carry over within one
    // rig.
    RunEventRig t;
    t.register_update(c.busy, c.update_phase);
    t.stop.release();
    EXPECT_TRUE(t.deliver()) << c.name << ": held back either way";
    if (c.quit_starts) {
      EXPECT_TRUE(t.app.wait_for("exit 0")) << c.name;
    } else {
      EXPECT_EQ(t.phase->load(), kPhaseRunning) << c.name;
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(t.stop.calls(), 0) << c.name << ": no quit task";
      EXPECT_TRUE(t.app.log().empty()) << c.name << ": refused without any sign";
    }
  }
}

// An exit and an installation that start together: whichever comes first
// under the update lock goes ahead, and the other leaves the client as it
// was. Ordered by the locks and the scripted stop, never by a time.
TEST_F(RunEventTest, AnUpdateThatBeganWhileTheQuitTaskWaitedKeepsTheClientRunning) {
  register_update(false, updates::phase::available);
  auto service = app.states().try_state<updates::UpdateService>();
  stop.release();
  rig.core->mutex.lock();  // a command holds AppCore
  EXPECT_TRUE(deliver());
  // Length 2 is this test plus the waiting quit task. The update below therefore begins after the
  // request was accepted but before the task can act on it, which forces the task to look at the
  // update again once it has the lock.
  ASSERT_TRUE(wait_until([&] { return rig.core->mutex.queue_length() == 2; }))
      << "the quit task waits for AppCore";
  {
    // install_update's first step, as it runs while the quit task waits.
    std::lock_guard lock(service->mutex);
    // Flag and phase change under one lock, so the quit task sees both or neither.
    service->update_busy->store(true);
    service->status.phase = std::string(updates::phase::downloading);
  }
  rig.core->mutex.unlock();
  ASSERT_TRUE(app.wait_for("focus"));
  EXPECT_EQ(phase->load(), kPhaseRunning);
  EXPECT_EQ(stop.calls(), 0) << "the connection is left as it was";
  EXPECT_EQ(stop.tasks_stopped(), 0) << "the tasks go on";
  EXPECT_EQ(app.log(), (std::vector<std::string>{"show", "focus"})) << "no exit request";
}

// Covers the opposite order: the quit task comes first and is kept inside the stop while an
// installation is tried. The second half shows that the refusal ends when the stop fails.
TEST_F(RunEventTest, AnUpdateCannotStartOnceTheExitIsUnderWay) {
  register_update(false, updates::phase::available);
  auto service = app.states().try_state<updates::UpdateService>();
  auto updater = std::make_shared<updates::testing::FakeUpdater>();
  service->updater = updater;
  service->pending = updates::testing::release_of(
      "0.2.0", "https://dl.vellmora.test/downloads/Vellmora_0.2.0_x86_64-pc-windows-msvc.exe");
  const updates::InstallHooks no_hooks{};
  EXPECT_TRUE(deliver());
  ASSERT_TRUE(stop.wait_for_calls(1)) << "the quit task stops the connection";
  // Taken while the exit is under way, so the comparison below shows that the refused call left
  // the status untouched.
  const auto before = updates::update_status(*service);
  auto refused = updates::install_update(*service, no_hooks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), make_local_error("应用正在退出，未开始更新"));
  EXPECT_EQ(updates::update_status(*service), before);
  EXPECT_FALSE(service->update_busy->load());
  EXPECT_TRUE(updater->downloaded.empty());
  stop.release();
  ASSERT_TRUE(app.wait_for("exit 0"));
  EXPECT_FALSE(deliver()) << "and the exit passes";

  // An exit that is given up opens the way again.
  RunEventRig t;
  t.register_update(false, updates::phase::available);
  auto again = t.app.states().try_state<updates::UpdateService>();
  // The same updater is reused. It had no downloads after the refusal, so one found at the end
  // comes from this second installation.
  again->updater = updater;
  again->pending = service->pending;
  t.stop.succeed = false;
  t.stop.release();
  EXPECT_TRUE(t.deliver());
  // The focus is the sign that the exit was given up; an installation tried earlier could still be
  // refused.
  ASSERT_TRUE(t.app.wait_for("focus"));
  auto started = updates::install_update(*again, no_hooks);
  ASSERT_TRUE(started) << "not refused";
  EXPECT_FALSE(updater->downloaded.empty()) << "the installation ran";
}

TEST_F(RunEventTest, TheQuitTaskWaitsForWhoeverHoldsAppCore) {
  stop.release();
  rig.core->mutex.lock();  // a connect command in progress
  EXPECT_TRUE(deliver());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stop.calls(), 0) << "no stop while a command holds AppCore";
  EXPECT_TRUE(app.log().empty());
  rig.core->mutex.unlock();
  ASSERT_TRUE(app.wait_for("exit 0"));
  EXPECT_EQ(stop.calls(), 1);
}

TEST_F(RunEventTest, OnlyExitRequestsAreActedOn) {
  stop.release();
  EXPECT_FALSE(deliver(RunEvent::Kind::ready));
  EXPECT_FALSE(deliver(RunEvent::Kind::exit));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(phase->load(), kPhaseRunning);
  EXPECT_EQ(stop.calls(), 0);
}

TEST_F(RunEventTest, ARestartThatCannotBeHeldBackStillRunsTheSequence) {
  stop.release();
  // `prevent_exit` stays unset, so the handler must check it before calling. The sequence still
  // ends in an ordinary exit request.
  RunEvent restart;
  restart.kind = RunEvent::Kind::exit_requested;
  restart.restart = true;  // no prevent_exit
  on_run_event(phase, app, restart, stop.hooks(*rig.core));
  ASSERT_TRUE(app.wait_for("exit 0"));
  EXPECT_EQ(phase->load(), kPhaseDone);
}

// No AppState is registered and the hooks are empty, so the handler must return before it uses
// either.
TEST(RunEventBeforeSetup, LetsTheExitThroughWhenNothingWasStarted) {
  FakeApp app;
  ShutdownPhase phase = new_shutdown_phase();
  ExitRequest request;
  on_run_event(phase, app, request.event, QuitHooks{});
  EXPECT_FALSE(request.held_back);
  EXPECT_EQ(phase->load(), kPhaseRunning);
}

}  // namespace
}  // namespace vellmora::app

namespace vellmora::app {
namespace {

TEST(ProductQuitHooks, StoppingAnIdleCoreSucceedsAndLeavesItDisconnected) {
  // No recovery record and no engine: nothing touches the system's settings.
  testing::CoreFixture rig;
  QuitHooks hooks = product_quit_hooks();
  ASSERT_TRUE(hooks.stop_connection);
  // Held because the quit task also calls this hook with AppCore locked.
  std::unique_lock lock(rig.core->mutex);
  EXPECT_TRUE(hooks.stop_connection(rig.core->state));
  EXPECT_EQ(rig.core->state.snapshot.connection, Connection::disconnected);
  EXPECT_FALSE(rig.core->state.snapshot.connection_error);
}

}  // namespace
}  // namespace vellmora::app
