// The self-update commands. Three are answered on the delivering (main)
// thread and take only the update state's short lock; the check and the
// installation run as tasks.

#include <mutex>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "commands/polled.hpp"
#include "engine/engine.hpp"
#include "updates/update_check.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"

namespace vellmora::commands {
namespace {

void answer_status(IpcCall& call, const updates::UpdateStatus& status) {
  detail::Answer(call).json_text(updates::encode_update_status(status));
}

}  // namespace

void show_update_command(AppHandle& app, IpcCall& call) {
  auto service = detail::require_state<updates::UpdateService>(app, call, "state");
  if (!service) return;
  answer_status(call, updates::show_update(*service));
}

void dismiss_update_command(AppHandle& app, IpcCall& call) {
  auto service = detail::require_state<updates::UpdateService>(app, call, "state");
  if (!service) return;
  answer_status(call, updates::dismiss_update(*service));
}

void update_snapshot_command(AppHandle& app, IpcCall& call) {
  auto service = detail::require_state<updates::UpdateService>(app, call, "state");
  if (!service) return;
  // Optional: the revision of the status the caller holds.
  ArgReader args{call.name, call.args, {}};
  auto since = args.optional_whole_number("since");
  if (!since) return detail::Answer(call).frame_error(args.error);
  if (!*since) return answer_status(call, updates::update_status(*service));
  // Answered on the main thread only, so the statuses are read and dated in
  // one order.
  detail::Answer(call).json_text(made_state<Polled<updates::UpdateStatus>>(app)->answer(
      updates::encode_update_status(updates::update_status(*service)), **since));
}

void check_updates_command(AppHandle& app, IpcCall& call) {
  auto service = detail::require_state<updates::UpdateService>(app, call, "state");
  if (!service) return;
  answer_status(call, updates::check_updates(*service));
}

void install_update_command(AppHandle& app, IpcCall& call) {
  auto service = detail::require_state<updates::UpdateService>(app, call, "state");
  if (!service) return;
  auto runtime = detail::require_state<app::AppState>(app, call, "runtime");
  if (!runtime) return;

  updates::InstallHooks hooks;
  // AppCore only for as long as the connection is being stopped.
  hooks.stop_connection = [runtime]() -> Result<void> {
    std::lock_guard core(runtime->core->mutex);
    app::AppCore& c = runtime->core->state;
    return engine::stop_connection(c.snapshot, c.data_dir, *runtime->engine);
  };
  hooks.restart = [&app] { app.restart(); };
  auto installed = updates::install_update(*service, hooks);
  if (!installed) return detail::Answer(call).error(std::move(installed.error()));
  answer_status(call, *installed);
}

}  // namespace vellmora::commands
