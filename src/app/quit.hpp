#pragma once
// The two-phase exit. Nothing ends the desktop process directly: every exit
// (the tray's quit item, a close without a tray, a signal, the quit task's
// own request) reaches `on_run_event` as an exit request. The first one is
// held back while `quit_application` restores the system proxy and stops
// the engine; only then is the exit let through.
//
// Phases: 0 running, 1 a quit task runs, 2 stopped (the next request
// passes). Only on_run_event's compare-and-set moves 0 to 1, so at most one
// quit task runs at a time.

#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "app/shell_api.hpp"
#include "base/app_error.hpp"
#include "commands/dispatcher.hpp"

namespace vellmora::app {

inline constexpr std::uint8_t kPhaseRunning = 0;
inline constexpr std::uint8_t kPhaseShuttingDown = 1;
inline constexpr std::uint8_t kPhaseDone = 2;

struct QuitHooks {
  // Restores the system proxy and stops the engine, AppCore locked by the
  // caller; success only when both succeeded.
  std::function<Result<void>(AppCore& core)> stop_connection;
  // After a successful stop, still under the lock and before the exit
  // request: tells every task to stop, so that the background pass that
  // waits for AppCore, the update task, sign-in polls and delay runs end
  // instead of starting work the exiting process would tear down.
  std::function<void()> stop_tasks;
};

// engine::stop_connection on the system's proxy settings; the process's
// task runtime is told to stop.
QuitHooks product_quit_hooks();

// Whether an update downloads or installs (and has not reached its
// restart): false without a registered update service. Never waits.
bool update_in_progress(commands::AppHandle& app);

// The run-event handler, on the main thread; never waits. Acts only on exit
// requests: refused while an update downloads or installs, let through in
// phase 2, otherwise held back and (from phase 0 only) a quit task spawned.
void on_run_event(const ShutdownPhase& shutdown_phase, commands::AppHandle& app, RunEvent& event,
                  QuitHooks hooks);
// With product_quit_hooks().
void on_run_event(const ShutdownPhase& shutdown_phase, commands::AppHandle& app, RunEvent& event);

// The quit task's body (on_run_event spawns it): with AppCore locked for the
// whole body, close the updates for the exit (an update begun meanwhile
// gives up the exit instead, with nothing stopped), stop the connection; on
// success the tasks told to stop, phase 2 and an exit request with code 0;
// on failure the updates reopened, phase 0 and the window "main" shown and
// focused.
void quit_application(std::shared_ptr<SharedCore> core, commands::AppHandle& app,
                      ShutdownPhase shutdown_phase, const QuitHooks& hooks);

}  // namespace vellmora::app
