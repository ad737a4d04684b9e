// Store and invite commands: thin relays to the service with AppCore held
// across the request; a checkout's payment page is opened after AppCore is
// released.

#include <limits>
#include <mutex>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "service/store.hpp"

namespace vellmora::commands {

// The action must be text, while the payload is passed on unchecked, so judging its shape is left
// to the service. Once the state is found, each way out gives the call exactly one answer.
void store_request_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto action = args.text("action");
  if (!action) return detail::Answer(call).frame_error(args.error);
  // A missing payload reaches the service as JSON null, the same as one the caller sent as null.
  boost::json::value payload = nullptr;
  if (auto found = call.args.find("payload"); found != call.args.end()) payload = found->value();

  // Declared outside the block so the reply outlives the lock and can be worked on after it is
  // released.
  Result<boost::json::value> reply;
  {
    std::lock_guard core(state->core->mutex);
    app::AppCore& c = state->core->state;
    reply = service::store_request(c.account, c.snapshot.logged_in, *action, payload);
  }
  // The reply is replaced by what finish_checkout returns, so a failure there is answered as the
  // command's error below.
  if (reply && *action == "checkout") {
    reply = service::finish_checkout(std::move(*reply), [&app](std::string_view url) {
      return detail::open_url_from_task(app, std::string(url));
    });
  }
  if (!reply) return detail::Answer(call).error(std::move(reply.error()));
  detail::Answer(call).value(std::move(*reply));
}

void invite_request_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto action = args.text("action");
  if (!action) return detail::Answer(call).frame_error(args.error);
  // The result has two layers: the outer one is empty for a bad argument, with the reason in
  // args.error, and the inner one is empty when no page was given.
  auto page = args.optional_whole_number("page");
  if (!page) return detail::Answer(call).frame_error(args.error);
  // Checked before the narrowing cast: 4294967295 passes, but 4294967296 would be cast to page 0.
  if (*page && **page > std::numeric_limits<std::uint32_t>::max())
    return detail::Answer(call).frame_error(
        invalid_argument_text(call.name, "page", "expected an unsigned 32-bit integer"));
  std::optional<std::uint32_t> page32;
  if (*page) page32 = static_cast<std::uint32_t>(**page);

  Result<boost::json::value> reply;
  {
    std::lock_guard core(state->core->mutex);
    app::AppCore& c = state->core->state;
    reply = service::invite_request(c.account, c.snapshot.logged_in, *action, page32);
  }
  if (!reply) return detail::Answer(call).error(std::move(reply.error()));
  detail::Answer(call).value(std::move(*reply));
}

}  // namespace vellmora::commands
