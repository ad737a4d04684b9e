/*
 * Fills the service's table of refresh callbacks with this engine's functions and the shell's
 * notifier, and runs the refresh with a table built anew for the call.
 */
#include "commands/subscription_ops.hpp"

#include "app/app_state.hpp"
#include "engine/core_config.hpp"
#include "engine/engine.hpp"

namespace vellmora::commands {

service::SubscriptionOps<app::AppCore> subscription_ops(app::AppCore& core) {
  service::SubscriptionOps<app::AppCore> ops;
  ops.check_engine_exited = [](engine::EngineState& engine) {
    engine::check_engine_exited(engine);
  };
  ops.check_subscription_config = [](std::string_view text) {
    return engine::check_subscription_config(text);
  };
  ops.apply_engine = [](engine::RoutingSettings settings, engine::EngineState& engine) {
    return engine::apply_engine(std::move(settings), engine, std::nullopt);
  };
  // Works on the core it is handed and captures nothing, so it relies on that core being locked
  // and its engine pointer being set.
  ops.stop_connection = [](app::AppCore& locked) {
    return engine::stop_connection(locked.snapshot, locked.data_dir, *locked.engine);
  };
  // Null when the core has no app attached; otherwise a borrowed address, so the table must not
  // outlive the app.
  ops.notifier = core.app ? &core.app->notifier() : nullptr;
  return ops;
}

Result<void> sync_subscription(app::AppCore& core, bool manual) {
  return service::sync_subscription(core, manual, subscription_ops(core));
}

}  // namespace vellmora::commands
