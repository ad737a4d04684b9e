#include "app/quit.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "app/desktop.hpp"
#include "base/task.hpp"
#include "engine/engine.hpp"
#include "updates/update_state.hpp"

namespace vellmora::app {
namespace {

std::shared_ptr<updates::UpdateService> update_service(commands::AppHandle& app) {
  return app.states().try_state<updates::UpdateService>();
}

// The exit that does not go through: the application stays as it was
// (updates may start again), and the window comes forward so the user sees
// why nothing happened. No unminimize here.
void abandon_exit(commands::AppHandle& app, const ShutdownPhase& shutdown_phase) {
  updates::reopen_updates_after_exit(update_service(app).get());
  shutdown_phase->store(kPhaseRunning);
  if (auto window = app.get_window(kMainWindowLabel)) {
    window->show();
    window->set_focus();
  }
}

}  // namespace

bool update_in_progress(commands::AppHandle& app) {
  return updates::update_in_progress(update_service(app).get());
}

QuitHooks product_quit_hooks() {
  QuitHooks hooks;
  hooks.stop_connection = [](AppCore& core) {
    return engine::stop_connection(core.snapshot, core.data_dir, *core.engine);
  };
  hooks.stop_tasks = [] { task_runtime().request_stop(); };
  return hooks;
}

void quit_application(std::shared_ptr<SharedCore> core, commands::AppHandle& app,
                      ShutdownPhase shutdown_phase, const QuitHooks& hooks) {
  // No time-out: the exit waits for whichever command or pass holds AppCore.
  std::unique_lock lock(core->mutex);
  // An installation may have begun while this task waited: its refusal of
  // the exit request below would come after the connection was stopped and
  // the tasks told to stop for good. So the exit gives way to it now, with
  // nothing stopped; and once no update runs, none can begin until the exit
  // has passed or been given up.
  if (!updates::close_updates_for_exit(update_service(app).get())) {
    abandon_exit(app, shutdown_phase);
    return;
  }
  bool stopped = false;
  try {
    stopped = hooks.stop_connection && hooks.stop_connection(core->state).has_value();
  } catch (...) {
    stopped = false;
  }
  // Both outcomes happen under the lock, so no command slips in between the
  // stop and the exit (or the window coming forward).
  if (stopped) {
    if (hooks.stop_tasks) {
      try {
        hooks.stop_tasks();
      } catch (...) {
      }
    }
    shutdown_phase->store(kPhaseDone);
    app.request_exit(0);
  } else {
    abandon_exit(app, shutdown_phase);
  }
}

void on_run_event(const ShutdownPhase& shutdown_phase, commands::AppHandle& app, RunEvent& event,
                  QuitHooks hooks) {
  if (event.kind != RunEvent::Kind::exit_requested) return;
  auto hold_back = [&event] {
    if (event.prevent_exit) event.prevent_exit();
  };
  // An update between download and restart must not be cut off; the
  // refusal is silent.
  if (update_in_progress(app)) {
    hold_back();
    return;
  }
  if (shutdown_phase->load() == kPhaseDone) return;
  auto state = find_app_state(app);
  if (!state) {
    // Nothing was started yet (setup has not registered its state), so
    // there is no connection to stop.
    return;
  }
  hold_back();
  std::uint8_t expected = kPhaseRunning;
  if (!shutdown_phase->compare_exchange_strong(expected, kPhaseShuttingDown)) return;
  Task task = spawn(
      "quit",
      [core = state->core, &app, shutdown_phase, hooks = std::move(hooks)]() mutable {
        quit_application(std::move(core), app, std::move(shutdown_phase), hooks);
      },
      [&app, shutdown_phase](std::exception_ptr) {
        // The quit task could not run (or failed outside its own catch):
        // treat it like a failed stop, so a later request tries again.
        abandon_exit(app, shutdown_phase);
      });
  task.detach();
}

void on_run_event(const ShutdownPhase& shutdown_phase, commands::AppHandle& app, RunEvent& event) {
  on_run_event(shutdown_phase, app, event, product_quit_hooks());
}

}  // namespace vellmora::app
