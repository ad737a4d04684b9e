// Routing commands: the mode buttons and the custom rules of the home page.
// Both lock only the engine state.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/polled.hpp"
#include "engine/engine.hpp"
#include "engine/routing.hpp"
#include "records/readers.hpp"

namespace vellmora::commands {
namespace {

engine::RoutingStatus current_status(const engine::EngineState& engine) {
  return engine::routing_status(engine.routing, engine.process.has_value());
}

// The routing status as last answered to a poll. Its targets are every
// node's name: at thousands of nodes, copying and writing them out every two
// seconds only to find the same text was most of what an idle poll cost.
// The status is compared where it stands instead, and copied and written
// only when it changed.
class PolledRoutingStatus : public PolledRecord {
 public:
  // Called with the engine's lock held.
  std::string answer(const engine::EngineState& engine, std::uint64_t since) {
    std::lock_guard guard(mutex_);
    const engine::RoutingState& routing = engine.routing;
    const bool ready = engine.process.has_value();
    if (!status_ || status_->ready != ready || status_->error != routing.error ||
        status_->settings != routing.settings || status_->targets != routing.targets) {
      status_ = current_status(engine);
      last_ = engine::serialize_routing_status(*status_);
      ++revision_;
    }
    return reply_for(since);
  }

 private:
  std::optional<engine::RoutingStatus> status_;
};

}  // namespace

void save_routing_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  // `settings` is read with the file's own rules: a record that does not fit
  // is the frame's refusal, before anything is locked.
  auto found = call.args.find("settings");
  if (found == call.args.end() || found->value().is_null())
    return detail::Answer(call).frame_error(missing_argument_text(call.name, "settings"));
  auto settings = routing_settings_from_value(found->value());
  if (!settings)
    return detail::Answer(call).frame_error(
        invalid_argument_text(call.name, "settings", "not a valid routing settings record"));
  ArgReader args{call.name, call.args, {}};
  auto rule_group = args.optional_text("ruleGroup");
  if (!rule_group) return detail::Answer(call).frame_error(args.error);

  std::unique_lock lock(state->engine->mutex);
  engine::EngineState& engine = state->engine->state;
  engine::check_engine_exited(engine);
  auto merged = engine::merge_routing_update(engine.routing, std::move(*settings));
  if (!merged) {
    lock.unlock();
    return detail::Answer(call).error(local_error_from_string(std::move(merged.error())));
  }
  if (auto applied = engine::apply_engine(std::move(*merged), engine, *rule_group); !applied) {
    engine.routing.error = applied.error();
    lock.unlock();
    return detail::Answer(call).error(local_error_from_string(std::move(applied.error())));
  }
  engine::RoutingStatus status = current_status(engine);
  lock.unlock();
  detail::Answer(call).json_text(engine::serialize_routing_status(status));
}

void routing_snapshot_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  // Optional: the revision of the status the caller holds.
  ArgReader args{call.name, call.args, {}};
  auto since = args.optional_whole_number("since");
  if (!since) return detail::Answer(call).frame_error(args.error);
  // In place only for a holder of a revision: the whole status names every
  // node and is written on a task.
  if (leave_to_task(call, since->value_or(0) == 0)) return;
  std::shared_ptr<PolledRoutingStatus> polled = *since ? made_state<PolledRoutingStatus>(app) : nullptr;
  std::unique_lock lock = lock_for_poll(call, state->engine->mutex);
  if (!lock || leave_to_task(call, engine::engine_exited(state->engine->state))) return;
  engine::check_engine_exited(state->engine->state);
  if (polled) {
    std::string reply = polled->answer(state->engine->state, **since);
    lock.unlock();
    return detail::Answer(call).json_text(std::move(reply));
  }
  engine::RoutingStatus status = current_status(state->engine->state);
  lock.unlock();
  detail::Answer(call).json_text(engine::serialize_routing_status(status));
}

}  // namespace vellmora::commands
