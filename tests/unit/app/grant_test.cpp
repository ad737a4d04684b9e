#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/grant.hpp"

namespace vellmora::app {
namespace {

// The granted commands as the front end's capability lists them, written
// out independently of the code's table.
const std::vector<std::string>& expected_keys() {
  static const std::vector<std::string> keys = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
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
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    std::vector<std::string> all;
    for (const auto& [facility, commands] : sets)
      for (const auto& command : commands) all.push_back("plugin:" + facility + "|" + command);
    return all;
  }();
  return keys;
}

TEST(Grant, HoldsExactlyTheNinetyTwoKeysInByteOrder) {
  std::vector<std::string> keys = granted_command_keys();
  EXPECT_EQ(keys.size(), 92u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::set<std::string> expected(expected_keys().begin(), expected_keys().end());
  EXPECT_EQ(expected.size(), 92u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
}

TEST(Grant, EveryKeyOnlyForMainOnALocalPage) {
  const Grant grant = build_grant();
  struct CallerCase {
    const char* what;
    Caller caller;
    bool granted;
  };
  const CallerCase callers[] = {
      {"main on a local page", {"main", "main", true, "vellmora://localhost/index.html"}, true},
      {"another window label",
       {"settings", "settings", true, "vellmora://localhost/index.html"},
       false},
      {"a label that only starts with main",
       {"main2", "main2", true, "vellmora://localhost/index.html"},
       false},
      {"main on a remote page", {"main", "main", false, "https://example.test/"}, false},
  };
  for (const std::string& key : expected_keys())
    for (const CallerCase& c : callers)
      EXPECT_EQ(is_granted(grant, key, c.caller), c.granted) << key << " for " << c.what;
}

TEST(Grant, RefusesCommandsOutsideTheDefaultSets) {
  const Grant grant = build_grant();
  const Caller main_local{"main", "main", true, "vellmora://localhost/index.html"};
  for (const char* name :
       {"plugin:window|set_title", "plugin:window|close", "plugin:window|show",
        "plugin:window|hide", "plugin:window|start_dragging", "plugin:opener|open_url",
        "plugin:notification|notify", "plugin:autostart|enable", "plugin:autostart|is_enabled",
        "plugin:updater|check", "plugin:app|exit", "plugin:app|default_window_icon",
        "plugin:webview|print", "plugin:window|TITLE", "plugin:window|title ", "plugin:window",
        "plugin:", "snapshot"})
    EXPECT_FALSE(is_granted(grant, name, main_local)) << name;
}

TEST(Grant, RefusalText) {
  EXPECT_EQ(not_allowed_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
}

TEST(Grant, DeniedEntryWinsOverAnAllowedOne) {
  Grant grant = build_grant();
  grant.denied["plugin:window|title"].push_back(GrantEntry{true, "", {"main"}, {}});
  EXPECT_FALSE(is_granted(grant, "plugin:window|title",
                          Caller{"main", "main", true, "vellmora://localhost/"}));
}

TEST(Grant, RoutesOfBridgeCalls) {
  const Grant grant = build_grant();
  const Caller local{"main", "main", true, "vellmora://localhost/index.html"};
  const Caller remote{"main", "main", false, "https://example.test/"};
  struct Case {
    const char* name;
    const Caller* caller;
    IpcRoute route;
  };
  const Case cases[] = {
      {"plugin:window|title", &local, IpcRoute::facility},
      {"plugin:window|set_title", &local, IpcRoute::refused},
      {"snapshot", &local, IpcRoute::dispatcher},
      {"no_such_command", &local, IpcRoute::dispatcher},  // the dispatcher answers "not found"
      {"plugin:window|title", &remote, IpcRoute::refused},
      {"snapshot", &remote, IpcRoute::refused},
      {"connect", &remote, IpcRoute::refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route_ipc_call(grant, c.name, *c.caller), c.route)
        << c.name << (c.caller == &local ? " local" : " remote");
}

TEST(Grant, ParsesFacilityNames) {
  struct Case {
    const char* name;
    bool parses;
    const char* facility;
    const char* command;
  };
  const Case cases[] = {
      {"plugin:window|title", true, "window", "title"},
      {"plugin:window|title|extra", true, "window", "title"},
      {"plugin:|", true, "", ""},
      {"plugin:window", false, "", ""},
      {"window|title", false, "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_facility_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->facility, c.facility) << c.name;
    EXPECT_EQ(parsed->command, c.command) << c.name;
  }
}

}  // namespace
}  // namespace vellmora::app
