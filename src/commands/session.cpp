// Session and subscription commands: the polled snapshot, the interval
// setting and signing out. The refresh commands that need the subscription
// refresh live in refresh.cpp.

#include <mutex>
#include <string>

#include <boost/json/serialize.hpp>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/polled.hpp"
#include "engine/engine.hpp"
#include "records/writers.hpp"
#include "service/account.hpp"
#include "service/subscription_settings.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kLogoutNoAnswer = "无法注销服务器登录，请联网后重试";
constexpr std::string_view kLogoutRefused = "服务器注销失败，请稍后重试";

// POST auth/logout with the tokens held in memory. The access token goes
// out as held (not refreshed first); the reply body is not read.
Result<void> sign_out_at_service(service::AccountService& account) {
  if (auto base = service::api_base(account, false); !base)
    return std::unexpected(std::move(base.error()));
  http::Request request = service::api_request(account, "POST", "auth/logout");
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Authorization", "Bearer " + account.access_token});
  request.body =
      boost::json::serialize(boost::json::object{{"refresh_token", account.refresh_token}});
  auto outcome = account.http_client.send(request);
  if (!outcome) return std::unexpected(make_local_error(kLogoutNoAnswer));
  if (outcome->status >= 400 && outcome->status <= 599)
    return std::unexpected(make_local_error(kLogoutRefused));
  return {};
}

}  // namespace

void snapshot_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  // Optional: the revision of the snapshot the caller holds.
  ArgReader args{call.name, call.args, {}};
  auto since = args.optional_whole_number("since");
  if (!since) return detail::Answer(call).frame_error(args.error);
  // In place only for a holder of a revision: the page's steady poll.
  if (leave_to_task(call, since->value_or(0) == 0)) return;
  std::shared_ptr<Polled<AppSnapshot>> polled = *since ? made_state<Polled<AppSnapshot>>(app) : nullptr;
  std::unique_lock core = lock_for_poll(call, state->core->mutex);
  if (!core) return;
  app::AppCore& c = state->core->state;
  if (call.in_place) {
    // The liveness check changes nothing while the engine runs, or while
    // there is none and no connection to give up; anything else (stopping
    // the engine, taking the system proxy back) may wait, on a task.
    std::unique_lock engine_lock = lock_for_poll(call, state->engine->mutex);
    if (!engine_lock) return;
    engine::EngineState& e = state->engine->state;
    const bool acts = engine::engine_exited(e) ||
                      (!e.process && c.snapshot.connection == Connection::connected);
    if (leave_to_task(call, acts)) return;
  } else {
    engine::check_engine_alive(c.snapshot, c.data_dir, *state->engine);
  }
  if (polled) {
    // Written from the record itself, and dated before the next change.
    std::string reply = polled->answer(encode_app_snapshot(c.snapshot), **since);
    core.unlock();
    return detail::Answer(call).json_text(std::move(reply));
  }
  AppSnapshot copy = c.snapshot;
  core.unlock();
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

void set_subscription_interval_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto seconds = args.whole_number("seconds");
  if (!seconds) return detail::Answer(call).frame_error(args.error);

  std::unique_lock lock(state->engine->mutex);
  engine::EngineState& engine = state->engine->state;
  if (auto stored = service::store_subscription_interval(engine, *seconds); !stored) {
    lock.unlock();
    return detail::Answer(call).error(std::move(stored.error()));
  }
  engine::NodesSnapshot copy = engine.nodes;
  lock.unlock();
  detail::Answer(call).json_text(engine::encode_nodes_snapshot(copy));
}

void logout_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  std::unique_lock core(state->core->mutex);
  app::AppCore& c = state->core->state;
  auto fail = [&](AppError error) {
    core.unlock();
    detail::Answer(call).error(std::move(error));
  };

  if (auto stopped = engine::stop_connection(c.snapshot, c.data_dir, *state->engine); !stopped)
    return fail(std::move(stopped.error()));
  if (!c.account.refresh_token.empty()) {
    if (auto signed_out = sign_out_at_service(c.account); !signed_out)
      return fail(std::move(signed_out.error()));
  }
  if (auto cleared = service::clear_saved_login(c.account); !cleared)
    return fail(std::move(cleared.error()));
  c.snapshot = default_snapshot();
  AppSnapshot copy = c.snapshot;
  core.unlock();
  detail::Answer(call).json_text(encode_app_snapshot(copy));
}

}  // namespace vellmora::commands
