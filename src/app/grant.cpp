#include "app/grant.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>

namespace vellmora::app {
namespace {

struct DefaultSet {
  std::string_view facility;
  std::span<const std::string_view> commands;
};

// The members of each core facility's default set, in the order the core's
// default set lists the facilities.
constexpr std::array<std::string_view, 8> kPath{
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 4> kEvent{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 28> kWindow{
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
constexpr std::array<std::string_view, 4> kWebview{"get_all_webviews", "internal_toggle_devtools",
                                                   "webview_position", "webview_size"};
constexpr std::array<std::string_view, 8> kApp{
    "bundle_type",       "identifier",      "name",
    "register_listener", "remove_listener", "supports_multiple_windows",
    "shell_version",     "version"};
constexpr std::array<std::string_view, 5> kImage{"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 1> kResources{"close"};
constexpr std::array<std::string_view, 22> kMenu{"append",
                                                 "create_default",
                                                 "get",
                                                 "insert",
                                                 "is_checked",
                                                 "is_enabled",
                                                 "items",
                                                 "new",
                                                 "popup",
                                                 "prepend",
                                                 "remove",
                                                 "remove_at",
                                                 "set_accelerator",
                                                 "set_as_app_menu",
                                                 "set_as_help_menu_for_nsapp",
                                                 "set_as_window_menu",
                                                 "set_as_windows_menu_for_nsapp",
                                                 "set_checked",
                                                 "set_enabled",
                                                 "set_icon",
                                                 "set_text",
                                                 "text"};
constexpr std::array<std::string_view, 12> kTray{"get_by_id",
                                                 "new",
                                                 "remove_by_id",
                                                 "set_icon",
                                                 "set_icon_as_template",
                                                 "set_icon_with_as_template",
                                                 "set_menu",
                                                 "set_show_menu_on_left_click",
                                                 "set_temp_dir_path",
                                                 "set_title",
                                                 "set_tooltip",
                                                 "set_visible"};

constexpr std::array<DefaultSet, 9> kCoreDefault{{
    {"path", kPath},
    {"event", kEvent},
    {"window", kWindow},
    {"webview", kWebview},
    {"app", kApp},
    {"image", kImage},
    {"resources", kResources},
    {"menu", kMenu},
    {"tray", kTray},
}};

constexpr std::string_view kGrantedWindow = "main";

bool entry_matches(const GrantEntry& entry, const Caller& caller) {
  if (entry.local) {
    if (!caller.local_page) return false;
  } else {
    if (caller.local_page || !label_matches(entry.remote_url_pattern, caller.page_url))
      return false;
  }
  for (const std::string& pattern : entry.window_patterns)
    if (label_matches(pattern, caller.window_label)) return true;
  for (const std::string& pattern : entry.webview_patterns)
    if (label_matches(pattern, caller.webview_label)) return true;
  return false;
}

}  // namespace

std::optional<FacilityRequest> parse_facility_name(std::string_view name) {
  if (!name.starts_with(kFacilityPrefix)) return std::nullopt;
  name.remove_prefix(kFacilityPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view command = name.substr(bar + 1);
  command = command.substr(0, command.find('|'));
  return FacilityRequest{std::string(name.substr(0, bar)), std::string(command)};
}

std::vector<std::string> granted_command_keys() {
  std::vector<std::string> keys;
  for (const DefaultSet& set : kCoreDefault)
    for (std::string_view command : set.commands)
      keys.push_back(std::string(kFacilityPrefix) + std::string(set.facility) + "|" +
                     std::string(command));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Grant build_grant() {
  Grant grant;
  for (std::string& key : granted_command_keys()) {
    GrantEntry entry;
    entry.local = true;
    entry.window_patterns.emplace_back(kGrantedWindow);
    grant.allowed[std::move(key)].push_back(std::move(entry));
  }
  return grant;
}

bool is_granted(const Grant& grant, std::string_view name, const Caller& caller) {
  if (auto denied = grant.denied.find(name); denied != grant.denied.end()) {
    for (const GrantEntry& entry : denied->second) {
      bool context_matches =
          entry.local
              ? caller.local_page
              : !caller.local_page && label_matches(entry.remote_url_pattern, caller.page_url);
      if (context_matches) return false;
    }
  }
  auto allowed = grant.allowed.find(name);
  if (allowed == grant.allowed.end()) return false;
  return std::any_of(allowed->second.begin(), allowed->second.end(),
                     [&](const GrantEntry& entry) { return entry_matches(entry, caller); });
}

bool label_matches(std::string_view pattern, std::string_view label) {
  std::string p(pattern), l(label);
  return ::fnmatch(p.c_str(), l.c_str(), 0) == 0;
}

IpcRoute route_ipc_call(const Grant& grant, std::string_view name, const Caller& caller) {
  if (name.starts_with(kFacilityPrefix))
    return is_granted(grant, name, caller) ? IpcRoute::facility : IpcRoute::refused;
  return caller.local_page ? IpcRoute::dispatcher : IpcRoute::refused;
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace vellmora::app
