// Node commands: they lock only the engine state, so they answer while an
// account or connection command holds AppCore.

#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/task.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/connect_flow.hpp"
#include "commands/nodes_changes.hpp"
#include "commands/polled.hpp"
#include "engine/delay.hpp"
#include "engine/engine.hpp"

namespace vellmora::commands {

void nodes_snapshot_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  // Optional: the revision of the view the caller holds, to be answered
  // with only what changed after it.
  ArgReader args{call.name, call.args, {}};
  auto since = args.optional_whole_number("since");
  if (!since) return detail::Answer(call).frame_error(args.error);
  // In place only for a holder of a revision: the whole view is written on
  // a task.
  if (leave_to_task(call, !since->has_value())) return;
  // One record of what the page has seen per application, made by the first
  // poll.
  std::shared_ptr<NodesChanges> changes = made_state<NodesChanges>(app);
  std::unique_lock lock = lock_for_poll(call, state->engine->mutex);
  if (!lock || leave_to_task(call, engine::engine_exited(state->engine->state))) return;
  // An engine that ended by itself is stopped here, so the view already
  // shows it gone without waiting for the background task.
  engine::check_engine_exited(state->engine->state);
  detail::Answer(call).json_text(
      changes->reply(lock, state->engine->state.nodes, state->engine->state.delay_notes, *since));
}

void test_nodes_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::shared_ptr<engine::SharedEngine> shared = state->engine;
  std::shared_ptr<NodesChanges> changes = made_state<NodesChanges>(app);
  std::unique_lock lock(shared->mutex);
  auto begun = engine::begin_delay_test(shared->state);
  if (!begun) {
    lock.unlock();
    return detail::Answer(call).error(local_error_from_string(std::move(begun.error())));
  }
  // Dated with the polls' views: the page polls next with this revision,
  // and a result equal to the one before the test must still reach it.
  std::string reply =
      changes->reply(lock, shared->state.nodes, shared->state.delay_notes, std::nullopt);
  if (*begun) {
    engine::DelayRun run = std::move(**begun);
    // Not awaited, not cancelled: a change of the generation ends it. If the
    // thread cannot start, the view would stay "testing" for ever, so the
    // run is closed here as the run itself would close it.
    spawn(
        "delay test",
        [shared, run]() mutable {
          engine::test_all_nodes(shared, run.generation, std::move(run.names), run.controller);
        },
        [shared, generation = run.generation](std::exception_ptr) {
          std::lock_guard guard(shared->mutex);
          if (shared->state.test_generation != generation) return;
          shared->state.nodes.testing = false;
          ++shared->state.nodes.revision;
        });
  }
  detail::Answer(call).json_text(std::move(reply));
}

void select_route_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto group = args.text("group");
  if (!group) return detail::Answer(call).frame_error(args.error);
  auto name = args.text("name");
  if (!name) return detail::Answer(call).frame_error(args.error);

  std::shared_ptr<NodesChanges> changes = made_state<NodesChanges>(app);
  std::unique_lock lock(state->engine->mutex);
  if (auto picked = select_node(state->engine->state, *group, *name); !picked) {
    lock.unlock();
    return detail::Answer(call).error(std::move(picked.error()));
  }
  detail::Answer(call).json_text(
      changes->reply(lock, state->engine->state.nodes, state->engine->state.delay_notes,
                     std::nullopt));
}

}  // namespace vellmora::commands
