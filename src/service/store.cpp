/*
 * Turns store and invitation actions into service requests, and opens the payment page that a
 * checkout reply names. A checkout takes two calls in order: store_request posts it, then
 * finish_checkout takes the returned value and, for a payment link, passes it through
 * open_payment_link and check_web_link to the opener. Arguments that end up in a path are checked
 * before a request is made, so a bad one costs no network call. No state is kept here; sign-in is
 * passed in as a flag and the account service does the sending.
 */
#include "service/store.hpp"

#include <algorithm>

#include <boost/json.hpp>

namespace vellmora::service {
namespace {

namespace json = boost::json;

constexpr std::string_view kAuthRequired = "请先登录账号";
constexpr std::string_view kUnknownStoreAction = "不支持的套餐操作";
constexpr std::string_view kBadTradeNo = "订单编号无效";
constexpr std::string_view kBadInvitePage = "页码无效，请刷新后重试";
constexpr std::string_view kUnknownInviteAction = "不支持的邀请操作";
constexpr std::string_view kPaymentLinkInvalid = "支付链接无效";
constexpr std::string_view kPaymentLinkRefused = "此支付链接无法打开，请在网站订单中心继续";
constexpr std::string_view kPaymentOpenFailed = "无法打开支付页面，请在网站订单中心继续";

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool trade_no_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_'; }

// Reads one code point of valid UTF-8; nullopt for a broken sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  // The caller must keep i below text.size(). i moves on only after a whole sequence was read, so
  // it still points at the lead byte after a failure.
  const auto lead = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xE3 >> 4 is 0xe, so three bytes. A stray
  // continuation byte gives 0 and is refused.
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
  // The shift leaves only the payload bits of the lead byte. For U+3000, bytes E3 80 80, the mask
  // is 0x7f >> 3 = 0x0f and gives 3; two rounds of six bits then make 0x3000.
  char32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  i += static_cast<std::size_t>(length);
  return value;
}

bool control_or_space(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Broken UTF-8 counts as not clean. Returning at once also ends the loop, since the index does not
// move on a failure. Empty text passes.
bool clean_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c || control_or_space(*c)) return false;
  }
  return true;
}

}  // namespace

std::string store_action_path(std::string_view action) {
  return "client/store/" + std::string(action);
}

Result<std::string> order_query_path(const json::value& payload) {
  const json::value* trade_no = nullptr;
  if (const auto* object = payload.if_object()) trade_no = object->if_contains("trade_no");
  const json::string* text = trade_no != nullptr ? trade_no->if_string() : nullptr;
  // A payload that is no object, a missing key and a value that is no string each leave `text`
  // null and share one error. The permitted characters need no percent-encoding, so the number can
  // be appended as it is; an "&" would start another parameter.
  if (text == nullptr || text->empty() || text->size() > kTradeNoMaxBytes ||
      !std::all_of(text->begin(), text->end(), trade_no_char)) {
    return std::unexpected(make_local_error(kBadTradeNo));
  }
  return "client/store/order?trade_no=" + std::string(text->data(), text->size());
}

Result<std::string> invite_path(std::string_view action, std::optional<std::uint32_t> page) {
  if (action == "index") return std::string("client/invite");
  if (action == "details") {
    // Only "details" reads the page. A missing page means 1, but an explicit 0 is an error.
    const std::uint32_t number = page.value_or(1);
    if (number == 0 || number > kInviteMaxPage) {
      return std::unexpected(make_local_error(kBadInvitePage));
    }
    return "client/invite/details?page=" + std::to_string(number);
  }
  return std::unexpected(make_local_error(kUnknownInviteAction));
}

std::expected<url::Url, WebLinkProblem> check_web_link(std::string_view text) {
  auto parsed = url::parse(text);
  // Parsing comes first so that text which is no URL is told apart from a URL that is not
  // accepted; open_payment_link shows a different message for each.
  if (!parsed) return std::unexpected(WebLinkProblem::unparsable);
  if (text.size() > kWebLinkMaxBytes || !clean_text(text) ||
      (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->text.empty() || !parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected(WebLinkProblem::refused);
  }
  return std::move(*parsed);
}

Result<url::Url> open_payment_link(std::string_view address) {
  auto link = check_web_link(address);
  if (!link) {
    return std::unexpected(make_local_error(
        link.error() == WebLinkProblem::unparsable ? kPaymentLinkInvalid : kPaymentLinkRefused));
  }
  return std::move(*link);
}

Result<void> map_payment_open_error(const std::expected<void, std::string>& outcome) {
  if (outcome) return {};
  return std::unexpected(make_local_error(kPaymentOpenFailed));
}

Result<json::value> store_request(AccountService& service, bool logged_in, std::string_view action,
                                  const json::value& payload) {
  // The catalog comes before the sign-in test because it must work signed out. After that test, an
  // unknown action from a signed-out user reports the missing sign-in, not the action.
  if (action == "catalog") {
    auto reply = get_json(service, "client/plans", false);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_envelope(*reply);
  }
  if (!logged_in) return std::unexpected(make_local_error(kAuthRequired));
  if (action == "index") return authorized_get(service, "client/store");
  if (action == "order") {
    auto path = order_query_path(payload);
    if (!path) return std::unexpected(std::move(path.error()));
    return authorized_get(service, *path);
  }
  // This list is what keeps other action names out of store_action_path, which appends its
  // argument unchecked.
  if (action == "save" || action == "cancel" || action == "checkout") {
    return authorized_post(service, store_action_path(action), payload);
  }
  return std::unexpected(make_local_error(kUnknownStoreAction));
}

Result<json::value> finish_checkout(json::value reply, const OpenUrl& open) {
  auto* object = reply.if_object();
  if (object == nullptr) return reply;
  const auto* kind = object->if_contains("kind");
  if (kind == nullptr || !kind->is_string() || kind->get_string() != "url") return reply;
  std::string address;
  // When "data" is missing or not a string, `address` stays empty and the link check below turns
  // that into the error.
  if (const auto* data = object->if_contains("data"); data != nullptr && data->is_string()) {
    address = std::string(data->get_string());
  }
  auto link = open_payment_link(address);
  if (!link) return std::unexpected(std::move(link.error()));
  // Calling an empty std::function would throw, so a missing opener is turned into an ordinary
  // failure.
  const std::expected<void, std::string> opened =
      open ? open(link->href()) : std::expected<void, std::string>(std::unexpected(std::string("no opener")));
  if (auto mapped = map_payment_open_error(opened); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  (*object)["data"] = nullptr;
  // `object` points into `reply`, so the value returned carries the null. After a failed check or
  // opening, the error is returned instead of the reply.
  return reply;
}

Result<json::value> invite_request(AccountService& service, bool logged_in, std::string_view action,
                                   std::optional<std::uint32_t> page) {
  if (!logged_in) return std::unexpected(make_local_error(kAuthRequired));
  // Handled before invite_path, which knows only the two read actions; the page is ignored here.
  if (action == "generate") return authorized_post(service, "client/invite/generate", json::object{});
  auto path = invite_path(action, page);
  if (!path) return std::unexpected(std::move(path.error()));
  return authorized_get(service, *path);
}

}  // namespace vellmora::service
