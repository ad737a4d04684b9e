// Browser sign-in commands. The attempt itself is the service client's
// sign-in task; these commands start it, abandon it and reopen its page.

#include <mutex>

#include "app/app_state.hpp"
#include "app/desktop.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/subscription_ops.hpp"
#include "records/writers.hpp"
#include "service/browser_login.hpp"

namespace vellmora::commands {
namespace {

// The callable holds the handle by reference, so the handle must outlive it. The address arrives
// as a view and is copied into a string of its own.
service::OpenBrowser browser_opener(AppHandle& app) {
  return [&app](std::string_view url) { return detail::open_url_from_task(app, std::string(url)); };
}

// The hooks also refer to `app`, so it must outlive whatever keeps them. The subscription hook
// works on the core it is given and captures nothing.
service::BrowserLoginHooks<app::AppCore> login_hooks(AppHandle& app) {
  service::BrowserLoginHooks<app::AppCore> hooks;
  hooks.open_browser = browser_opener(app);
  hooks.sync_subscription = [](app::AppCore& core) { return sync_subscription(core, false); };
  // The window belongs to the main thread; the task only asks for it.
  hooks.show_main_window = [&app](app::AppCore&) {
    app.post([&app] { app::show_main_window(app); });
  };
  return hooks;
}

void answer_snapshot(IpcCall& call, const AppSnapshot& copy) {
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

}  // namespace

// An absent or null "registration" counts as false; a value of another type is a frame error, and
// no attempt is started.
void begin_browser_login_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto registration = args.optional_boolean("registration");
  if (!registration) return detail::Answer(call).frame_error(args.error);

  // One hold of the lock covers both the start and the copy, so the reply shows the state as this
  // call left it. Encoding and answering work on the copy once the lock is free.
  std::unique_lock core(state->core->mutex);
  auto begun = service::begin_login_attempt<app::SharedCore, app::AppCore>(
      state->core, registration->value_or(false), login_hooks(app));
  AppSnapshot copy = state->core->state.snapshot;
  core.unlock();
  // On failure the copy is dropped and only the error is sent.
  if (!begun) return detail::Answer(call).error(std::move(begun.error()));
  answer_snapshot(call, copy);
}

// Cancelling has no failure answer here: once the state is found, the page gets the snapshot
// copied under the same lock as the cancel.
void cancel_browser_login_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  service::cancel_login_attempt(state->core->state);
  AppSnapshot copy = state->core->state.snapshot;
  core.unlock();
  answer_snapshot(call, copy);
}

void reopen_browser_login_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  // The outcome is kept until the lock is released, then decides between the error and the
  // snapshot.
  auto reopened = service::reopen_login_attempt(state->core->state, browser_opener(app));
  AppSnapshot copy = state->core->state.snapshot;
  core.unlock();
  if (!reopened) return detail::Answer(call).error(std::move(reopened.error()));
  answer_snapshot(call, copy);
}

}  // namespace vellmora::commands
