#pragma once
// Which of the shell's own facility commands ("plugin:<facility>|<command>")
// the page may call. The front end's capability grants the default sets of
// the core facilities to the window "main" on the application's own pages;
// nothing of start at login, notifications, the opener or the updater. The
// application's own commands are not checked here.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::app {

inline constexpr std::string_view kFacilityPrefix = "plugin:";

struct FacilityRequest {
  std::string facility;
  std::string command;
};

// "plugin:window|title" -> {window, title}; nullopt without the prefix or "|".
std::optional<FacilityRequest> parse_facility_name(std::string_view name);

struct GrantEntry {
  bool local = true;                         // pages of the application's own origin
  std::string remote_url_pattern;            // when not local
  std::vector<std::string> window_patterns;  // glob patterns on the window label
  std::vector<std::string> webview_patterns;
};

struct Grant {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
};

// The calling page as the bridge sees it.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;  // served from the application's own origin
  std::string_view page_url;
};

// The 92 granted keys in ascending byte order.
std::vector<std::string> granted_command_keys();
// The grant of the front end's capability (window "main", local, the core
// default sets).
Grant build_grant();

// True when the grant covers `name` for this caller.
bool is_granted(const Grant& grant, std::string_view name, const Caller& caller);

// Glob match of window and webview labels ("*", "?", "[...]").
bool label_matches(std::string_view pattern, std::string_view label);

std::string not_allowed_text(std::string_view name);

// Where the bridge sends one call: a granted facility command to the shell,
// an application command to the dispatcher, anything else refused with
// `not_allowed_text`. The application's commands act on the account and the
// system proxy, so only the application's own pages may call them.
enum class IpcRoute { facility, dispatcher, refused };
IpcRoute route_ipc_call(const Grant& grant, std::string_view name, const Caller& caller);

}  // namespace vellmora::app
