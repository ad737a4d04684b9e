#pragma once
// The store (plans, orders, payment) and the invitation programme: the paths
// the store and invite commands send to the service, the checks of the few
// arguments that go into a path, and the check of a payment page address
// before it is handed to the default browser. The service's records are
// relayed unread, except a checkout reply that asks for a payment page.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "base/url.hpp"
#include "service/account.hpp"

namespace vellmora::service {

inline constexpr std::size_t kTradeNoMaxBytes = 64;
inline constexpr std::uint32_t kInviteMaxPage = 100'000;
inline constexpr std::size_t kWebLinkMaxBytes = 4'096;

// Opens an address in the default browser (the shell's opener, reached on
// its own thread by whoever wires it); reports success or a failure text.
using OpenUrl = std::function<std::expected<void, std::string>(std::string_view url)>;

// "client/store/" + action. No check: only "save", "cancel" and "checkout"
// come here.
std::string store_action_path(std::string_view action);
// "client/store/order?trade_no=" + the payload's `trade_no`, which must be a
// string of 1..64 bytes of [A-Za-z0-9_-]; else "订单编号无效".
Result<std::string> order_query_path(const boost::json::value& payload);
// "index" → "client/invite"; "details" → "client/invite/details?page=N"
// (N defaults to 1, valid 1..100,000: "页码无效，请刷新后重试"); any other
// action "不支持的邀请操作".
Result<std::string> invite_path(std::string_view action, std::optional<std::uint32_t> page);

// --- web addresses handed to the browser -----------------------------------

enum class WebLinkProblem {
  unparsable,  // not an absolute URL
  refused,     // parses, but is not a plain web page address we open
};

// Checks a text as a web page address: it must parse as an absolute URL
// (the browsers' URL rules), be at most 4,096 bytes, hold no control
// (U+0000..U+001F, U+007F..U+009F) or white-space character (tested on the
// text as received, although the parser drops or encodes some of them),
// have the scheme http or https, a host, and no user name or password.
// Gives the parsed URL; its serialization is what gets opened.
std::expected<url::Url, WebLinkProblem> check_web_link(std::string_view text);

// A payment page address: "支付链接无效" when it does not parse,
// "此支付链接无法打开，请在网站订单中心继续" when refused; else the parsed
// address, to be opened in its serialized form.
Result<url::Url> open_payment_link(std::string_view address);
// A failure of the opener becomes "无法打开支付页面，请在网站订单中心继续".
Result<void> map_payment_open_error(const std::expected<void, std::string>& outcome);

// --- the commands' requests ---------------------------------------------------

// The request of `store_request` for one action, with AppCore locked by the
// caller: "catalog" without sign-in and without token, every other action
// needs `logged_in` ("请先登录账号"), an unknown action "不支持的套餐操作".
// Returns the service's "data" unchanged; a checkout still needs
// finish_checkout (after AppCore is unlocked).
Result<boost::json::value> store_request(AccountService& service, bool logged_in,
                                         std::string_view action,
                                         const boost::json::value& payload);

// The checkout's payment page, with no lock held: a reply object whose
// "kind" is "url" has its "data" checked and opened, then set to null; any
// other reply is returned as it came.
Result<boost::json::value> finish_checkout(boost::json::value reply, const OpenUrl& open);

// The request of `invite_request`, with AppCore locked by the caller.
Result<boost::json::value> invite_request(AccountService& service, bool logged_in,
                                          std::string_view action,
                                          std::optional<std::uint32_t> page);

}  // namespace vellmora::service
