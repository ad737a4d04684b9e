#include "service/store.hpp"

#include <algorithm>
#include <charconv>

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
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool trade_no_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_'; }

// --- the URL subset ------------------------------------------------------------
//
// No WHATWG URL library ships with Debian, and Boost.URL follows RFC 3986,
// which refuses addresses a browser parses (a space in the path, "|", a
// backslash) and would give the wrong one of our two messages. What decides
// whether an address parses for the browsers is small for our purposes: a
// scheme, and for the web schemes an authority with a valid host and port.
// Everything after the host is kept as written (the browser encodes it).

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part as the URL rules read it: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// A host that ends in a number must be a valid IPv4 address.
bool host_ok(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (forbidden_domain_char(c)) return false;
  }
  std::string_view trimmed = host;
  if (trimmed.back() == '.') trimmed.remove_suffix(1);
  const auto dot = trimmed.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? trimmed : trimmed.substr(dot + 1);
  const bool numeric_last =
      !last.empty() && (std::all_of(last.begin(), last.end(), ascii_digit) || ipv4_number(last));
  if (!numeric_last) return true;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto next = trimmed.find('.', start);
    parts.push_back(trimmed.substr(start, next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = ipv4_number(parts[i]);
    if (!number) return false;
    if (i + 1 < parts.size() && *number > 255) return false;
    if (i + 1 == parts.size() && *number >= (std::uint64_t{1} << (8 * (5 - parts.size())))) {
      return false;
    }
  }
  return true;
}

bool ipv6_literal_ok(std::string_view inside) {
  if (inside.empty()) return false;
  return std::all_of(inside.begin(), inside.end(), [](char c) {
    return hex_value(c) >= 0 || c == ':' || c == '.';
  }) && inside.find(':') != std::string_view::npos;
}

struct ParsedUrl {
  std::string scheme;
  bool has_host = false;
  bool has_credentials = false;
  std::string normalized;
};

std::optional<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line
  // breaks removed anywhere, as the browsers do before parsing.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  if (text.empty() || !ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (ascii_alpha(text[colon]) || ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  if (!special_scheme(url.scheme)) {
    // Other schemes parse with almost any content; whether they carry an
    // authority only matters for what we refuse anyway.
    url.has_host = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
    url.normalized = url.scheme + ":" + std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{}
                                                                   : rest.substr(authority_end);
  std::string_view userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || !ipv6_literal_ok(host.substr(1, close - 1))) {
      return std::nullopt;
    }
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto port_colon = host.rfind(':'); port_colon != std::string_view::npos) {
    port = host.substr(port_colon + 1);
    host = host.substr(0, port_colon);
  }
  if (!std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
  std::string port_text(port);
  if (!port_text.empty()) {
    std::uint64_t number = 0;
    // Leading zeros are allowed; the value decides.
    for (char c : port_text) {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
      if (number > 65535) return std::nullopt;
    }
    port_text = std::to_string(number);
    if (port_text == default_port(url.scheme)) port_text.clear();
  }
  std::string host_text;
  if (!host.empty() && host.front() == '[') {
    host_text = lower(host);
  } else {
    host_text = lower(percent_decode(host));
    if (!host_ok(host_text)) return std::nullopt;
  }

  std::string_view user = userinfo;
  std::string_view password;
  if (const auto sep = userinfo.find(':'); sep != std::string_view::npos) {
    user = userinfo.substr(0, sep);
    password = userinfo.substr(sep + 1);
  }
  url.has_host = true;
  url.has_credentials = !user.empty() || !password.empty();

  std::string path(tail);
  const auto query = path.find_first_of("?#");
  std::replace(path.begin(), query == std::string::npos ? path.end() : path.begin() + query, '\\',
               '/');
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  url.normalized = url.scheme + "://";
  if (url.has_credentials) {
    url.normalized += std::string(user);
    if (!password.empty()) url.normalized += ":" + std::string(password);
    url.normalized += "@";
  }
  url.normalized += host_text;
  if (!port_text.empty()) url.normalized += ":" + port_text;
  url.normalized += path;
  return url;
}

// Reads one code point of valid UTF-8; nullopt for a broken sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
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
  if (text == nullptr || text->empty() || text->size() > kTradeNoMaxBytes ||
      !std::all_of(text->begin(), text->end(), trade_no_char)) {
    return std::unexpected(make_local_error(kBadTradeNo));
  }
  return "client/store/order?trade_no=" + std::string(text->data(), text->size());
}

Result<std::string> invite_path(std::string_view action, std::optional<std::uint32_t> page) {
  if (action == "index") return std::string("client/invite");
  if (action == "details") {
    const std::uint32_t number = page.value_or(1);
    if (number == 0 || number > kInviteMaxPage) {
      return std::unexpected(make_local_error(kBadInvitePage));
    }
    return "client/invite/details?page=" + std::to_string(number);
  }
  return std::unexpected(make_local_error(kUnknownInviteAction));
}

std::expected<std::string, WebLinkProblem> check_web_link(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return std::unexpected(WebLinkProblem::unparsable);
  if (text.size() > kWebLinkMaxBytes || !clean_text(text) ||
      (url->scheme != "http" && url->scheme != "https") || !url->has_host ||
      url->has_credentials) {
    return std::unexpected(WebLinkProblem::refused);
  }
  return std::move(url->normalized);
}

Result<std::string> open_payment_link(std::string_view address) {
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
  if (const auto* data = object->if_contains("data"); data != nullptr && data->is_string()) {
    address = std::string(data->get_string());
  }
  auto link = open_payment_link(address);
  if (!link) return std::unexpected(std::move(link.error()));
  const std::expected<void, std::string> opened =
      open ? open(*link) : std::expected<void, std::string>(std::unexpected(std::string("no opener")));
  if (auto mapped = map_payment_open_error(opened); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  (*object)["data"] = nullptr;
  return reply;
}

Result<json::value> invite_request(AccountService& service, bool logged_in, std::string_view action,
                                   std::optional<std::uint32_t> page) {
  if (!logged_in) return std::unexpected(make_local_error(kAuthRequired));
  if (action == "generate") return authorized_post(service, "client/invite/generate", json::object{});
  auto path = invite_path(action, page);
  if (!path) return std::unexpected(std::move(path.error()));
  return authorized_get(service, *path);
}

}  // namespace vellmora::service
