#pragma once
// Work that no command waits for: the background refresh task, which every
// 30 seconds checks that the engine is alive and refreshes the subscription,
// and the task that tells the service a browser sign-in was abandoned.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "app/app_state.hpp"
#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"

namespace vellmora::app {

inline constexpr std::chrono::seconds kRefreshPeriod{30};

// What one refresh pass calls, with AppCore locked for the whole pass.
struct RefreshHooks {
  // Notices an engine that exited while connected.
  std::function<void(AppCore& core)> check_engine_alive;
  // The subscription refresh with the command's flag clear; its result is
  // dropped. Null: the pass only checks the engine.
  std::function<Result<void>(AppCore& core, bool refresh_requested)> sync_subscription;
};

// The engine's liveness check; no subscription refresh is plugged in yet.
RefreshHooks product_refresh_hooks();

// Runs until `stop` is requested (the product never asks: the task lives as
// long as the process). The first pass comes at once; later passes fall on
// the grid of 30-second steps counted from the first one, and a pass that
// overran one or more grid points is followed by the next grid point, never
// by catch-up passes.
void periodic_refresh_loop(std::shared_ptr<SharedCore> core, Clock& clock,
                           const RefreshHooks& hooks, std::stop_token stop = {});

// The loop on a task of its own.
Task spawn_periodic_refresh(std::shared_ptr<SharedCore> core, Clock& clock, RefreshHooks hooks,
                            std::stop_token stop = {});

// Sends the service's cancellation of one abandoned sign-in attempt; its
// outcome is dropped.
using CancelBrowserRequest = std::function<void(std::shared_ptr<service::PendingLogin> attempt)>;

// Spawned (detached) by the sign-in commands for an attempt they already
// took out of AppCore under its lock, so the network wait of the
// cancellation never holds AppCore. Takes no lock.
void cancel_login_task(std::shared_ptr<service::PendingLogin> attempt, CancelBrowserRequest cancel);

}  // namespace vellmora::app
