#include "commands/connect_flow.hpp"

#include <algorithm>
#include <mutex>

#include "app/app_state.hpp"
#include "commands/line_check.hpp"
#include "engine/controller.hpp"
#include "engine/engine.hpp"
#include "engine/proxy.hpp"
#include "engine/routing.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kGlobalGroup = "GLOBAL";

bool lists(const engine::GroupChoice& route, const std::string& group, const std::string& name) {
  return route.group == group &&
         std::find(route.choices.begin(), route.choices.end(), name) != route.choices.end();
}

}  // namespace

bool plan_not_active(const std::optional<boost::json::value>& subscription) {
  if (!subscription || !subscription->is_object()) return true;
  const boost::json::value* status = subscription->as_object().if_contains("status");
  return !status || !status->is_string() || status->get_string() != "active";
}

Result<void> select_node(engine::EngineState& engine, const std::string& group,
                         const std::string& name) {
  auto& routes = engine.nodes.routes;
  if (std::none_of(routes.begin(), routes.end(),
                   [&](const auto& route) { return lists(route, group, name); }))
    return std::unexpected(make_local_error(kNodeChangedText));
  if (!engine.process) return std::unexpected(make_local_error(kNodePreparingText));
  const engine::ControllerAccess controller = engine.process->controller;

  if (auto selected = engine::select_group_node(controller, group, name); !selected) {
    // The core may run another mode or other groups than we think: show
    // what it really offers before the user tries again.
    if (auto read_back = engine::verify_engine_mode(*engine.process)) {
      routes = std::move(*read_back);
      ++engine.nodes.revision;
    }
    return std::unexpected(local_error_from_string(std::move(selected.error())));
  }

  if (group == kGlobalGroup) {
    // The first GLOBAL route's choice, even an empty one: a GLOBAL route
    // exists (the pick was found in one), so the core must be put back on
    // it or stopped.
    std::optional<std::string> previous;
    for (const auto& route : routes) {
      if (route.group != kGlobalGroup) continue;
      previous = route.selected;
      break;
    }
    engine::RoutingSettings copy = engine.routing.settings;
    copy.global_target = name;
    if (auto saved = engine::save_routing_file(engine.routing, copy); !saved) {
      if (!previous) return std::unexpected(local_error_from_string(std::move(saved.error())));
      if (engine::select_group_node(controller, kGlobalGroup, *previous))
        return std::unexpected(local_error_from_string(std::move(saved.error())));
      // The core now runs a node nothing on disk or in memory names: stop it
      // rather than leave the user on a route they did not keep.
      (void)engine::stop_engine(engine);
      return std::unexpected(make_local_error(kGlobalRollbackFailedText));
    }
    engine.routing.settings = std::move(copy);
    engine.process->routing.global_target = name;
  }

  for (auto& route : routes)
    if (route.group == group) route.selected = name;
  ++engine.nodes.revision;
  return {};
}

Result<engine::NodesSnapshot> connect_flow(app::AppCore& core,
                                           const std::optional<NodeChoice>& choice,
                                           const SyncStep& sync, const LineCheckStep& line_check) {
  // Read once: an update that starts later does not interrupt this connect.
  if (core.update_busy && core.update_busy->load())
    return std::unexpected(make_local_error(kUpdateBusyText));
  engine::SharedEngine& shared = *core.engine;
  engine::check_engine_alive(core.snapshot, core.data_dir, shared);

  if (core.snapshot.connection != Connection::connected) {
    if (sync) {
      if (auto synced = sync(core); !synced) return std::unexpected(std::move(synced.error()));
    }
    if (!core.snapshot.logged_in || plan_not_active(core.snapshot.subscription))
      return std::unexpected(make_local_error(kPlanUnavailableText));
  }

  std::unique_lock lock(shared.mutex);
  engine::EngineState& engine = shared.state;
  if (choice) {
    if (auto picked = select_node(engine, choice->group, choice->name); !picked) {
      lock.unlock();
      engine::check_engine_alive(core.snapshot, core.data_dir, shared);
      return std::unexpected(std::move(picked.error()));
    }
  }
  if (!engine.process) return std::unexpected(make_local_error(kNodesNotReadyText));
  const std::uint16_t port = engine.process->controller.port;

  platform::InternetSettings& settings =
      core.internet_settings ? *core.internet_settings : platform::system_internet_settings();
  const bool was_connected = core.snapshot.connection == Connection::connected;
  std::expected<void, std::string> proxied;
  if (!was_connected) proxied = engine::set_system_proxy(core.data_dir, port, settings);
  lock.unlock();
  if (!proxied) return std::unexpected(local_error_from_string(std::move(proxied.error())));

  // Every successful connect ends with a fresh line check, also a node
  // switch while connected: the earlier outcome described the earlier node.
  // AppCore stays held, the engine lock is released, so the node view and
  // the delay tests stay usable for the check's twelve seconds.
  if (!was_connected) core.snapshot.connection = Connection::connected;
  LineCheckOptions check;
  check.ca_file = core.line_check_ca_file;
  auto outcome = line_check ? line_check(port) : check_proxy_line(port, check);
  // A line that works is not a system proxy that is on: where no other
  // program follows the settings the status says so instead of nothing.
  core.snapshot.connection_error =
      outcome ? std::move(outcome) : engine::unfollowed_proxy_note(settings, port);

  lock.lock();
  engine::NodesSnapshot nodes = engine.nodes;
  lock.unlock();
  return nodes;
}

}  // namespace vellmora::commands
