// Notice commands: one page of the service's notices (with one retry on a
// freshly resolved origin), and opening a link taken from a notice.

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "base/url.hpp"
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

// How much of an over-long link is read to learn whether it parses: the
// parse of 64 KiB takes a few milliseconds, which the window's thread can
// spare on a click.
constexpr std::size_t kParseWindowBytes = 64 * 1024;

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a prefix of `text` whose parse succeeds exactly when the
// parse of the whole text does: the whole text when it fits the window and
// no shorter prefix decides, none when it does not fit and no prefix within
// the first `window` bytes decides.
//
// The URL parser can fail only in the scheme and in the authority (user
// information, host, port); once it has left them for the path, an opaque
// path, the query or the fragment, nothing that follows can make it fail.
// So the prefix runs to the first character after which the parser is in
// one of those states. It ends just past the authority's delimiter, never
// before it: the parser strips trailing spaces and controls, and a cut just
// before "/" would turn "http://host /" (a space in the host: failure) into
// "http://host" (success). Tab and newlines are skipped as the parser
// removes them anywhere, and leading spaces and controls as it strips them.
std::optional<std::size_t> decisive_prefix(std::string_view text, std::size_t window) {
  const std::size_t end = std::min(window, text.size());
  std::size_t i = 0;
  while (i < end && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  // The next character the parser sees, or -1 at the end of what is read.
  auto next = [&]() -> int {
    while (i < end && (text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i < end ? static_cast<unsigned char>(text[i++]) : -1;
  };
  // Reaching the end of a text that fits the window leaves the whole text,
  // short enough to parse; reaching the window's end decides nothing.
  auto undecided = [&]() -> std::optional<std::size_t> {
    if (end == text.size()) return text.size();
    return std::nullopt;
  };

  int c = next();
  if (c < 0) return undecided();
  // Without a scheme the text is relative, and no base is given: failure.
  if (!ascii_alpha(c)) return i;
  std::string scheme(1, static_cast<char>(c | 0x20));
  for (;;) {
    c = next();
    if (c < 0) return undecided();
    if (c == ':') break;
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return i;
    scheme.push_back(static_cast<char>(ascii_alpha(c) ? c | 0x20 : c));
  }
  const std::size_t after_colon = i;
  const bool file = scheme == "file";
  const bool special = file || scheme == "http" || scheme == "https" || scheme == "ws" ||
                       scheme == "wss" || scheme == "ftp";
  auto slash = [&](int ch) { return ch == '/' || (special && ch == '\\'); };
  auto ends_authority = [&](int ch) { return slash(ch) || ch == '?' || ch == '#'; };
  // Reads up to and including the character that ends the authority.
  auto past_authority = [&](int ch) -> std::optional<std::size_t> {
    while (!ends_authority(ch)) {
      ch = next();
      if (ch < 0) return undecided();
    }
    return i;
  };

  if (special && !file) {
    // Any run of slashes (or none) leads to the authority, which for these
    // schemes must hold a host.
    do {
      c = next();
      if (c < 0) return undecided();
    } while (slash(c));
    return past_authority(c);
  }
  // "file:" and the other schemes have an authority only after two
  // slashes; otherwise a path (or an opaque path) follows the colon.
  c = next();
  if (c < 0) return undecided();
  if (!slash(c)) return after_colon;
  c = next();
  if (c < 0) return undecided();
  if (!slash(c)) return after_colon;
  c = next();
  if (c < 0) return undecided();
  return past_authority(c);
}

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
  // This runs on the window's thread, and megabytes of link would hold it
  // for a second if parsed whole. A text too long to be opened still says
  // whether it is a link at all, learnt from its start; one whose scheme or
  // authority alone runs past the window is refused as too long.
  if (url->size() > service::kWebLinkMaxBytes) {
    const auto prefix = decisive_prefix(*url, kParseWindowBytes);
    const bool parses = !prefix || url::parse(std::string_view(*url).substr(0, *prefix));
    return detail::Answer(call).error(
        make_local_error(parses ? kNoticeLinkRefused : kNoticeLinkInvalid));
  }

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
