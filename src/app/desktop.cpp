#include "app/desktop.hpp"

#include <memory>

#include "app/quit.hpp"
#include "platform/autostart.hpp"

namespace vellmora::app {
namespace {

bool background_available(commands::AppHandle& app) {
  auto state = app.states().try_state<DesktopState>();
  return state && state->background_available;
}

bool has_autostart_argument(std::span<const std::string> args) {
  if (args.empty()) return false;
  for (const std::string& arg : args.subspan(1))
    if (arg == kAutostartArgument) return true;
  return false;
}

}  // namespace

std::string encode_desktop_settings(const DesktopSettings& settings) {
  std::string out = "{\"autostart_enabled\":";
  out += settings.autostart_enabled ? "true" : "false";
  out += ",\"background_available\":";
  out += settings.background_available ? "true" : "false";
  out += "}";
  return out;
}

void build_tray(DesktopShell& app) {
  TraySpec spec;
  spec.id = kTrayId;
  spec.tooltip = kTrayTooltip;
  spec.menu = {{std::string(kMenuOpenId), std::string(kMenuOpenText)},
               {"", ""},
               {std::string(kMenuQuitId), std::string(kMenuQuitText)}};
  spec.menu_on_left_click = true;
  spec.icon_png = app.default_window_icon();
  bool built = app.create_tray(
      spec, [&app](std::string_view id) { on_tray_menu_event(app, id); },
      [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); });
  auto state = std::make_shared<DesktopState>();
  state->background_available = built;
  app.states().manage(std::move(state));
}

void on_tray_menu_event(commands::AppHandle& app, std::string_view id) {
  if (id == kMenuOpenId) {
    show_main_window(app);
  } else if (id == kMenuQuitId) {
    // While an update downloads or installs, quitting would cut it short:
    // bring the window forward instead.
    if (update_in_progress(app))
      show_main_window(app);
    else
      app.request_exit(0);
  }
}

void on_tray_icon_event(commands::AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::double_click && event.button == MouseButton::left)
    show_main_window(app);
}

void show_main_window(commands::AppHandle& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void on_window_event(commands::AppHandle& app, commands::WindowHandle& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::close_requested) return;
  if (event.prevent_close) event.prevent_close();
  if (!background_available(app)) {
    app.request_exit(0);
    return;
  }
  window.hide();
}

void on_second_instance(commands::AppHandle& app, std::span<const std::string> args,
                        std::string_view) {
  if (background_available(app) && has_autostart_argument(args)) return;
  show_main_window(app);
}

void show_window_unless_autostart(commands::AppHandle& app, std::span<const std::string> args) {
  if (background_available(app) && has_autostart_argument(args)) return;
  show_main_window(app);
}

Result<DesktopSettings> read_autostart_state(commands::AppHandle& app,
                                             const DesktopState& desktop_state) {
  auto enabled = app.autostart().is_enabled();
  if (!enabled) return std::unexpected(make_local_error(kAutostartReadFailed));
  return DesktopSettings{*enabled, desktop_state.background_available};
}

}  // namespace vellmora::app
