// Start at login: the switch and the read-back of the help page. Both hold
// the DesktopState lock so that a read never falls between a switch and its
// read-back.

#include <mutex>

#include "app/desktop.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "platform/autostart.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kAutostartChangeFailed =
    "无法更改开机自启，请检查系统的登录项设置后重试";
constexpr std::string_view kAutostartNotApplied = "系统未应用自启设置，请检查登录项后重试";

}  // namespace

// The outcome is gathered in `reply` under the lock and answered after it is released. A success
// carries the state read back from the system, not the value the page asked for.
void set_autostart_command(AppHandle& app, IpcCall& call) {
  auto desktop = detail::require_state<app::DesktopState>(app, call, "state");
  if (!desktop) return;
  ArgReader args{call.name, call.args, {}};
  auto enabled = args.boolean("enabled");
  // An absent or null "enabled" ends here as a plain frame text, before the lock is taken or
  // anything is switched.
  if (!enabled) return detail::Answer(call).frame_error(args.error);

  Result<app::DesktopSettings> reply;
  {
    std::lock_guard lock(desktop->lock);
    auto switched = *enabled ? app.autostart().enable() : app.autostart().disable();
    // A refused switch skips the read-back, so the page gets the text about the failed change.
    if (!switched) {
      reply = std::unexpected(make_local_error(kAutostartChangeFailed));
    } else {
      reply = app::read_autostart_state(app, *desktop);
      // The switch can report success and still not hold: asked for true and reading back false
      // gives the "not applied" text. Testing `reply` first keeps a failed read's own error and
      // avoids dereferencing it.
      if (reply && reply->autostart_enabled != *enabled)
        reply = std::unexpected(make_local_error(kAutostartNotApplied));
    }
  }
  if (!reply) return detail::Answer(call).error(std::move(reply.error()));
  detail::Answer(call).json_text(app::encode_desktop_settings(*reply));
}

void desktop_settings_command(AppHandle& app, IpcCall& call) {
  auto desktop = detail::require_state<app::DesktopState>(app, call, "state");
  if (!desktop) return;
  Result<app::DesktopSettings> reply;
  {
    std::lock_guard lock(desktop->lock);
    reply = app::read_autostart_state(app, *desktop);
  }
  if (!reply) return detail::Answer(call).error(std::move(reply.error()));
  detail::Answer(call).json_text(app::encode_desktop_settings(*reply));
}

}  // namespace vellmora::commands
