// Notice commands: one page of the service's notices (with one retry on a
// freshly resolved origin), and opening a link taken from a notice.

#include <limits>
#include <mutex>

#include "app/app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/body_support.hpp"
#include "platform/opener.hpp"
#include "records/writers.hpp"
#include "service/notices.hpp"
#include "service/store.hpp"

namespace vellmora::commands {
namespace {

constexpr std::string_view kNoticeLinkInvalid = "通知链接无效";
constexpr std::string_view kNoticeLinkRefused = "此通知链接不支持打开";
constexpr std::string_view kNoticeBrowserFailed = "无法打开浏览器，请稍后重试";

}  // namespace

void fetch_notices_command(AppHandle& app, IpcCall& call) {
  auto state = detail::require_state<app::AppState>(app, call, "state");
  if (!state) return;
  ArgReader args{call.name, call.args, {}};
  auto page = args.whole_number("page");
  if (!page) return detail::Answer(call).frame_error(args.error);
  if (*page > std::numeric_limits<std::uint32_t>::max())
    return detail::Answer(call).frame_error(
        invalid_argument_text(call.name, "page", "expected an unsigned 32-bit integer"));

  // AppCore only around the origin resolution, never during the fetch.
  std::shared_ptr<app::SharedCore> core = state->core;
  auto origin = [core](bool force) -> Result<std::string> {
    std::lock_guard lock(core->mutex);
    service::AccountService& account = core->state.account;
    if (auto base = service::api_base(account, force); !base)
      return std::unexpected(std::move(base.error()));
    return account.api_origin;
  };
  // The account service's client factory (build_http_client in the product)
  // is set when the service is built and never written afterwards, so it is
  // read without the lock: a page outside the range is refused with nothing
  // locked.
  http::ClientFactory factory = core->state.account.env.entries.client_factory;
  if (!factory) factory = http::build_http_client;

  auto fetched = service::fetch_notices(static_cast<std::uint32_t>(*page), origin, factory);
  if (!fetched) return detail::Answer(call).error(std::move(fetched.error()));
  detail::Answer(call).json_text(encode_notice_page(std::move(*fetched)));
}

void open_notice_link_command(AppHandle& app, IpcCall& call) {
  ArgReader args{call.name, call.args, {}};
  auto url = args.text("url");
  if (!url) return detail::Answer(call).frame_error(args.error);
  // This runs on the window's thread: a text too long to be a link is
  // refused before anything parses it (megabytes of link would otherwise
  // hold the window for seconds).
  if (url->size() > service::kWebLinkMaxBytes)
    return detail::Answer(call).error(make_local_error(kNoticeLinkRefused));

  auto checked = service::check_web_link(*url);
  if (!checked) {
    const bool unparsable = checked.error() == service::WebLinkProblem::unparsable;
    return detail::Answer(call).error(
        make_local_error(unparsable ? kNoticeLinkInvalid : kNoticeLinkRefused));
  }
  // On the main thread already: the opener is called in place.
  if (!app.opener().open_url(checked->href()))
    return detail::Answer(call).error(make_local_error(kNoticeBrowserFailed));
  detail::Answer(call).null();
}

}  // namespace vellmora::commands
