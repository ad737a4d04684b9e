// The session commands that refresh the plan: restoring the saved login,
// the plain refresh and the node view's strict refresh.

#include <mutex>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/subscription_ops.hpp"
#include "engine/state.hpp"
#include "records/writers.hpp"
#include "service/account.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kFinishBrowserLoginFirst = "请先完成或取消浏览器登录";
constexpr std::string_view kCredentialsLocked = "CREDENTIALS_LOCKED";

}  // namespace

void restore_session_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  app::AppCore& c = state->core->state;
  if (c.login_attempt_id) {
    core.unlock();
    return detail::Answer(call).error(make_local_error(kFinishBrowserLoginFirst));
  }
  // The explicit restore button: the store may ask the user to unlock it.
  auto held = service::read_saved_login(c.account, true);
  if (!held) {
    c.snapshot.session_needs_unlock = held.error().code == kCredentialsLocked;
    c.snapshot.sync_error = held.error().message;
    core.unlock();
    return detail::Answer(call).error(std::move(held.error()));
  }
  c.snapshot.session_needs_unlock = false;
  c.snapshot.sync_error.reset();
  c.snapshot.logged_in = *held;
  // What the refresh changed is in the snapshot; its result is not ours.
  (void)sync_subscription(c, false);
  AppSnapshot copy = c.snapshot;
  core.unlock();
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

void refresh_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  app::AppCore& c = state->core->state;
  auto synced = sync_subscription(c, false);
  AppSnapshot copy = c.snapshot;
  core.unlock();
  if (!synced) return detail::Answer(call).error(std::move(synced.error()));
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

void refresh_subscription_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  auto synced = sync_subscription(state->core->state, true);
  if (!synced) {
    core.unlock();
    return detail::Answer(call).error(std::move(synced.error()));
  }
  std::unique_lock engine(state->engine->mutex);
  engine::NodesSnapshot copy = state->engine->state.nodes;
  engine.unlock();
  core.unlock();
  detail::Answer(call).json_text(engine::encode_nodes_snapshot(copy));
}

}  // namespace vellmora::commands
