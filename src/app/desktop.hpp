#pragma once
// Living in the notification area: the tray and its menu, close to tray, the
// second-start rule, a hidden start at login, and the start-at-login state
// for the settings commands. Every handler runs on the main thread and never
// waits; an exit goes through the shell's exit request (which the two-phase
// exit may hold back).

#include <span>
#include <string>
#include <string_view>

#include "app/shell_api.hpp"
#include "base/app_error.hpp"
#include "base/fifo_mutex.hpp"

namespace vellmora::app {

inline constexpr std::string_view kTrayId = "vellmora";
inline constexpr std::string_view kTrayTooltip = "维尔莫拉 · 后台运行";
inline constexpr std::string_view kMenuOpenId = "desktop_open";
inline constexpr std::string_view kMenuOpenText = "打开维尔莫拉";
inline constexpr std::string_view kMenuQuitId = "desktop_quit";
inline constexpr std::string_view kMenuQuitText = "退出维尔莫拉";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAutostartArgument = "--autostart";
inline constexpr std::string_view kAutostartAppName = "Vellmora";
inline constexpr std::string_view kAutostartReadFailed = "无法读取系统自启设置，请重试";

struct DesktopState {
  // Serialises the start-at-login commands; guards nothing else.
  FifoMutex lock;
  bool background_available = false;
};

struct DesktopSettings {
  bool autostart_enabled = false;
  bool background_available = false;
  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

// {"autostart_enabled":…,"background_available":…}
std::string encode_desktop_settings(const DesktopSettings& settings);

// Builds the tray when the desktop can show one and registers DesktopState.
void build_tray(DesktopShell& app);
void on_tray_menu_event(commands::AppHandle& app, std::string_view id);
void on_tray_icon_event(commands::AppHandle& app, const TrayIconEvent& event);
void show_main_window(commands::AppHandle& app);
void on_window_event(commands::AppHandle& app, commands::WindowHandle& window, WindowEvent& event);
void on_second_instance(commands::AppHandle& app, std::span<const std::string> args,
                        std::string_view working_directory);
void show_window_unless_autostart(commands::AppHandle& app, std::span<const std::string> args);
Result<DesktopSettings> read_autostart_state(commands::AppHandle& app,
                                             const DesktopState& desktop_state);

}  // namespace vellmora::app
