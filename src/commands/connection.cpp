// Connection commands. `connect` and `select_and_connect` hold AppCore
// around the connect flow; `disconnect` gives the system proxy back and
// leaves the engine running; `check_connection` holds no lock while its
// request is under way.

#include <mutex>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/connect_flow.hpp"
#include "commands/line_check.hpp"
#include "commands/subscription_ops.hpp"
#include "engine/engine.hpp"
#include "engine/proxy.hpp"
#include "records/writers.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kConnectFirst = "请先连接";

// Supplies the subscription step, which the flow runs only when not yet connected, and leaves out
// the line check so that the flow uses check_proxy_line. The caller must hold the core mutex,
// since the step changes the same state through `locked`.
Result<engine::NodesSnapshot> run_connect_flow(app::AppCore& core,
                                               const std::optional<NodeChoice>& choice) {
  return connect_flow(core, choice,
                      [](app::AppCore& locked) { return sync_subscription(locked, false); });
}

}  // namespace

// Passing no choice makes the flow skip node selection and keep the node the engine already has.
// The core mutex stays held through the closing line check, so other commands that need it wait
// that long.
void connect_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  auto connected = run_connect_flow(state->core->state, std::nullopt);
  // Copied while the lock is still held, so the reply can be encoded and sent after unlocking. On
  // failure the copy goes unused and only the error is answered.
  AppSnapshot copy = state->core->state.snapshot;
  core.unlock();
  if (!connected) return detail::Answer(call).error(std::move(connected.error()));
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

void select_and_connect_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  // Both arguments are decoded before the lock, and the first bad one ends the call: if both are
  // bad, the answer is about "group".
  ArgReader args{call.name, call.args, {}};
  auto group = args.text("group");
  if (!group) return detail::Answer(call).frame_error(args.error);
  auto name = args.text("name");
  if (!name) return detail::Answer(call).frame_error(args.error);

  std::unique_lock core(state->core->mutex);
  auto connected =
      run_connect_flow(state->core->state, NodeChoice{std::move(*group), std::move(*name)});
  AppSnapshot copy = state->core->state.snapshot;
  core.unlock();
  // Tested before `*connected` is read below, because the node view exists only on success.
  if (!connected) return detail::Answer(call).error(std::move(connected.error()));
  detail::Answer(call).json_text(
      encode_select_and_connect_reply(copy, engine::encode_nodes_snapshot(*connected)));
}

void disconnect_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  app::AppCore& c = state->core->state;
  // Also when already disconnected: a recovery record left by an earlier
  // failed restore is tried again.
  auto disconnected = engine::mark_disconnected(c.snapshot, c.data_dir);
  AppSnapshot copy = c.snapshot;
  core.unlock();
  if (!disconnected) return detail::Answer(call).error(std::move(disconnected.error()));
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

// Works in three steps: copy the port and CA file under the locks, run the check with no lock
// held, then lock again and store the outcome if still connected.
void check_connection_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::uint16_t port = 0;
  LineCheckOptions check;
  {
    std::unique_lock core(state->core->mutex);
    check.ca_file = state->core->state.line_check_ca_file;
    if (state->core->state.snapshot.connection != Connection::connected) {
      core.unlock();
      return detail::Answer(call).error(make_local_error(kConnectFirst));
    }
    // Taken after the core mutex, the same order as in the connect flow; the reverse order could
    // deadlock against it.
    std::unique_lock engine(state->engine->mutex);
    // The snapshot can say connected while no engine process is held, and the port below is read
    // through that process.
    if (!state->engine->state.process) {
      engine.unlock();
      core.unlock();
      return detail::Answer(call).error(make_local_error(kConnectFirst));
    }
    port = state->engine->state.process->controller.port;
  }

  // Up to 12 seconds on the network: polls and a disconnect go on meanwhile.
  std::optional<std::string> outcome = check_proxy_line(port, check);

  std::unique_lock core(state->core->mutex);
  AppSnapshot& snapshot = state->core->state.snapshot;
  // Given up while the check ran: the outcome no longer describes anything.
  if (snapshot.connection == Connection::connected) {
    const app::AppCore& core_state = state->core->state;
    // An empty outcome means the line works, and only then is the proxy note looked up; a line
    // failure takes precedence over it.
    if (!outcome)
      outcome = engine::unfollowed_proxy_note(
          core_state.internet_settings ? *core_state.internet_settings
                                       : platform::system_internet_settings(),
          port);
    // Storing an empty outcome also clears the message of an earlier failed check.
    snapshot.connection_error = std::move(outcome);
  }
  // After a disconnect during the check, the caller still gets the current snapshot rather than an
  // error.
  AppSnapshot copy = snapshot;
  core.unlock();
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

}  // namespace vellmora::commands
