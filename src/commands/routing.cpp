// Routing commands: the mode buttons and the custom rules of the home page.
// Both lock only the engine state.

#include <mutex>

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
  std::unique_lock lock(state->engine->mutex);
  engine::check_engine_exited(state->engine->state);
  engine::RoutingStatus status = current_status(state->engine->state);
  if (*since) {
    std::string reply = made_state<Polled<engine::RoutingStatus>>(app)->answer(
        engine::serialize_routing_status(status), **since);
    lock.unlock();
    return detail::Answer(call).json_text(std::move(reply));
  }
  lock.unlock();
  detail::Answer(call).json_text(engine::serialize_routing_status(status));
}

}  // namespace vellmora::commands
