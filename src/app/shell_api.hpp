#pragma once
// What the application asks of the shell beyond the command layer's
// application handle: the tray, and the events the shell delivers to the
// application's handlers. Display-free, so the handlers are tested with a
// fake shell.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"

namespace vellmora::app {

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
};

enum class MouseButton { left, right, middle };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;
  std::vector<unsigned char> icon_png;  // empty: no icon
};

class DesktopShell : public commands::AppHandle {
 public:
  // False when no tray can be shown on this desktop; the handlers run on the
  // main thread.
  virtual bool create_tray(const TraySpec& spec, std::function<void(std::string_view id)> on_menu,
                           std::function<void(const TrayIconEvent&)> on_icon) = 0;
  // PNG bytes of the default window icon, empty when there is none.
  virtual std::vector<unsigned char> default_window_icon() = 0;
};

// A close request of a window; `prevent_close` holds it back.
struct WindowEvent {
  enum class Kind { close_requested, other };
  Kind kind = Kind::other;
  std::function<void()> prevent_close;
};

// An exit request of the run loop: its code and, unless it is a restart, a
// way to hold it back.
struct RunEvent {
  enum class Kind { exit_requested, ready, exit };
  Kind kind = Kind::exit_requested;
  int code = 0;
  bool restart = false;
  std::function<void()> prevent_exit;  // no effect on a restart
};

// The application's side of the shell, registered by main.
struct ShellCallbacks {
  // Once, on the main thread, after the hidden main window exists. An error
  // text ends the process with exit code 101.
  std::function<std::expected<void, std::string>(DesktopShell&,
                                                 const std::vector<std::string>& args)>
      setup;
  std::function<void(DesktopShell&, commands::WindowHandle&, WindowEvent&)> on_window_event;
  std::function<void(DesktopShell&, const std::vector<std::string>& args, std::string_view cwd)>
      on_second_instance;
  std::function<void(DesktopShell&, RunEvent&)> on_run_event;
  // Every IPC call without the "plugin:" prefix; false: not found.
  std::function<bool(DesktopShell&, commands::IpcCall)> invoke_handler;
};

}  // namespace vellmora::app
