#pragma once
// The desktop application's managed state: `AppState`, registered once by
// type at the end of setup, and the `AppCore` behind it (account, snapshot
// and connection side).
//
// Locking: `AppCore` and the engine state each sit behind a FifoMutex that
// may be held across network waits. Whoever needs both locks `core` first;
// code that holds the engine lock never waits for `core`.
//
// Header-only on purpose: the command bodies (which the application library
// links, not the other way round) build on these types.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fifo_mutex.hpp"
#include "commands/dispatcher.hpp"
#include "engine/state.hpp"
#include "platform/internet_settings.hpp"
#include "records/records.hpp"
#include "service/account.hpp"
#include "service/browser_login.hpp"
#include "updates/update_state.hpp"

namespace vellmora::app {

struct AppCore {
  // The view the front end polls and most commands return.
  AppSnapshot snapshot;
  // The running application (windows, exit, facilities). The shell outlives
  // every task, so a plain pointer is enough.
  commands::AppHandle* app = nullptr;
  service::AccountService account;
  std::filesystem::path data_dir;
  // The proxy core beside the executable; whether it exists is not checked.
  std::filesystem::path core_binary;
  // The browser sign-in attempt in progress: the sign-in task stops once its
  // own id no longer equals this one.
  std::optional<std::string> login_attempt_id;
  // The attempt's data, to reopen the sign-in page and to cancel it. Taken
  // out whole (std::move) when the attempt is abandoned; empty at start.
  std::shared_ptr<service::PendingLogin> pending_login;
  // The same mutex as AppState::engine.
  std::shared_ptr<engine::SharedEngine> engine;
  // Set while an update downloads or installs; shared with the update
  // service.
  updates::UpdateBusy update_busy;
  // A CA bundle the line check trusts instead of the system's; none in the
  // product (the offline demonstration's stand-in check host has its own).
  std::optional<std::string> line_check_ca_file;
  // The system proxy's store the connect flow uses; none: the one this
  // desktop has (platform::system_internet_settings). Tests put theirs here.
  platform::InternetSettings* internet_settings = nullptr;
};

// AppCore behind its lock.
struct SharedCore {
  FifoMutex mutex;
  AppCore state;

  explicit SharedCore(AppCore initial) : state(std::move(initial)) {}
};

// The managed state the commands, the background task and the quit task
// reach through the shell's registry.
struct AppState {
  std::shared_ptr<SharedCore> core;
  std::shared_ptr<engine::SharedEngine> engine;
};

// The exit sequence's phase: 0 running, 1 a quit task runs, 2 the
// connection is stopped and the next exit request passes. Created by main.
using ShutdownPhase = std::shared_ptr<std::atomic<std::uint8_t>>;

inline ShutdownPhase new_shutdown_phase() {
  return std::make_shared<std::atomic<std::uint8_t>>(0);
}

// The registered AppState, or null before setup registered it.
inline std::shared_ptr<AppState> find_app_state(commands::AppHandle& app) {
  return app.states().try_state<AppState>();
}

}  // namespace vellmora::app
