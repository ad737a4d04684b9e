// Service pages opened in the default browser by a short target name. Panel
// pages live on the service origin in use, so that is resolved first; the
// navigation site and the release page are fixed addresses.

#include <array>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "context/build_settings.hpp"
#include "service/account.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kUnsupportedLink = "不支持的链接";
constexpr std::string_view kBrowserFailedPrefix = "无法打开浏览器，请访问 ";

struct PanelPage {
  std::string_view target;
  std::string_view page;
};
// "plans" opens the panel's "plan" page (singular).
constexpr std::array<PanelPage, 5> kPanelPages{{
    {"plans", "plan"},
    {"account", "dashboard"},
    {"support", "ticket"},
    {"register", "register"},
    {"invite", "invite"},
}};

std::optional<std::string_view> panel_page(std::string_view target) {
  for (const PanelPage& entry : kPanelPages)
    if (entry.target == target) return entry.page;
  return std::nullopt;
}

}  // namespace

void open_link_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto target = args.text("target");
  if (!target) return detail::Answer(call).frame_error(args.error);

  std::string address;
  if (*target == "navigation") {
    address = "https://" + std::string(build_settings::navigation_host) + "/";
  } else if (*target == "releases") {
    address = std::string(build_settings::release_page_url);
  } else if (auto page = panel_page(*target)) {
    std::unique_lock core(state->core->mutex);
    service::AccountService& account = state->core->state.account;
    if (auto base = service::api_base(account, false); !base) {
      core.unlock();
      return detail::Answer(call).error(std::move(base.error()));
    }
    address = account.api_origin + "/#/" + std::string(*page);
  } else {
    return detail::Answer(call).error(make_local_error(kUnsupportedLink));
  }

  // No lock while the browser starts.
  if (!detail::open_url_from_task(app, std::move(address)))
    return detail::Answer(call).error(make_local_error(
        std::string(kBrowserFailedPrefix) + std::string(build_settings::navigation_host)));
  detail::Answer(call).null();
}

}  // namespace vellmora::commands
