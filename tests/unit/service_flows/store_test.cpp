// The store and invite paths, the payment page check and the checkout's
// follow-up, without a service.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/store.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;

// The tests compare whole AppError values, so both the code and the exact text are part of what is
// checked.
const AppError kBadTradeNo{"LOCAL_ERROR", "订单编号无效"};
const AppError kBadPage{"LOCAL_ERROR", "页码无效，请刷新后重试"};
const AppError kUnknownInvite{"LOCAL_ERROR", "不支持的邀请操作"};
// kLinkInvalid is for an address that does not parse, kLinkRefused for one that parses but may not
// be opened.
const AppError kLinkInvalid{"LOCAL_ERROR", "支付链接无效"};
const AppError kLinkRefused{"LOCAL_ERROR", "此支付链接无法打开，请在网站订单中心继续"};
const AppError kOpenFailed{"LOCAL_ERROR", "无法打开支付页面，请在网站订单中心继续"};

TEST(StorePaths, ActionPathAppendsTheAction) {
  EXPECT_EQ(store_action_path("save"), "client/store/save");
  EXPECT_EQ(store_action_path("checkout"), "client/store/checkout");
}

TEST(StorePaths, OrderNumberMustBeOneToSixtyFourSafeCharacters) {
  // The longest accepted order number; the 65-byte row adds one character to it.
  const std::string max(64, 'a');
  struct Case {
    const char* name;
    json::value payload;
    Result<std::string> expected;
  };
  // Letters, digits, hyphen and underscore are allowed. The number goes into the query as it is,
  // so this check is what keeps a value such as a&page=2 from adding a second parameter. A missing
  // member, a wrong type and a payload that is no object all get the same error as a bad
  // character.
  const std::vector<Case> cases = {
      {"mixed", json::object{{"trade_no", "Ab-9_zZ0"}}, "client/store/order?trade_no=Ab-9_zZ0"},
      {"64 bytes", json::object{{"trade_no", max}}, "client/store/order?trade_no=" + max},
      {"65 bytes", json::object{{"trade_no", max + "b"}}, std::unexpected(kBadTradeNo)},
      {"empty", json::object{{"trade_no", ""}}, std::unexpected(kBadTradeNo)},
      {"number", json::object{{"trade_no", 123}}, std::unexpected(kBadTradeNo)},
      {"full stop", json::object{{"trade_no", "a.b"}}, std::unexpected(kBadTradeNo)},
      {"space", json::object{{"trade_no", "a b"}}, std::unexpected(kBadTradeNo)},
      {"query injection", json::object{{"trade_no", "a&page=2"}}, std::unexpected(kBadTradeNo)},
      {"non-ASCII", json::object{{"trade_no", "订单"}}, std::unexpected(kBadTradeNo)},
      {"missing", json::object{{"order", "x"}}, std::unexpected(kBadTradeNo)},
      {"not an object", json::value("abc"), std::unexpected(kBadTradeNo)},
      {"null", json::value(nullptr), std::unexpected(kBadTradeNo)},
  };
  for (const auto& c : cases) EXPECT_EQ(order_query_path(c.payload), c.expected) << c.name;
}

TEST(StorePaths, InvitePathsAndPages) {
  struct Case {
    const char* action;
    std::optional<std::uint32_t> page;
    Result<std::string> expected;
  };
  // index ignores the page, so even 0 is accepted there. details takes 1 to 100,000 and uses 1
  // when no page is given; 0 and 100,001 are refused. Action names are case-sensitive, and an
  // unknown one is reported as such.
  const std::vector<Case> cases = {
      {"index", std::nullopt, "client/invite"},
      {"index", 0, "client/invite"},
      {"details", std::nullopt, "client/invite/details?page=1"},
      {"details", 1, "client/invite/details?page=1"},
      {"details", 100'000, "client/invite/details?page=100000"},
      {"details", 100'001, std::unexpected(kBadPage)},
      {"details", 0, std::unexpected(kBadPage)},
      {"generate", std::nullopt, std::unexpected(kUnknownInvite)},
      {"Index", std::nullopt, std::unexpected(kUnknownInvite)},
      {"", std::nullopt, std::unexpected(kUnknownInvite)},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the action and page identify a failing one.
    EXPECT_EQ(invite_path(c.action, c.page), c.expected)
        << c.action << " " << (c.page ? std::to_string(*c.page) : "none");
  }
}

TEST(PaymentLinks, ParsingDecidesTheFirstMessageTheChecksTheSecond) {
  // The prefix is 20 bytes long, which leaves 4,076 for the path, so that prefix and path together
  // are exactly 4,096 bytes.
  const std::string long_path(4096 - std::string("https://pay.example/").size(), 'a');
  struct Case {
    const char* name;
    std::string address;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https", "https://pay.example/checkout?id=1", "https://pay.example/checkout?id=1"},
      {"http", "http://pay.example/x", "http://pay.example/x"},
      {"upper-case scheme and host normalized", "HTTPS://Pay.Example", "https://pay.example/"},
      {"default port dropped", "https://pay.example:443/a", "https://pay.example/a"},
      {"other port kept", "https://pay.example:8443/a", "https://pay.example:8443/a"},
      {"empty user information passes", "https://@pay.example/a", "https://pay.example/a"},
      {"exactly 4096 bytes", "https://pay.example/" + long_path, "https://pay.example/" + long_path},
      {"4097 bytes", "https://pay.example/" + long_path + "b", std::unexpected(kLinkRefused)},
      {"ftp", "ftp://files.example/a", std::unexpected(kLinkRefused)},
      {"file", "file:///etc/passwd", std::unexpected(kLinkRefused)},
      {"javascript", "javascript:alert(1)", std::unexpected(kLinkRefused)},
      {"mailto", "mailto:a@b.example", std::unexpected(kLinkRefused)},
      {"space in the path", "https://x.example/a b", std::unexpected(kLinkRefused)},
      {"trailing space", "https://x.example/a ", std::unexpected(kLinkRefused)},
      {"line feed", "https://x.example/a\nb", std::unexpected(kLinkRefused)},
      {"ideographic space", "https://x.example/a\u3000b", std::unexpected(kLinkRefused)},
      {"no-break space", "https://x.example/a\u00a0b", std::unexpected(kLinkRefused)},
      {"C1 control", "https://x.example/a\u0085b", std::unexpected(kLinkRefused)},
      {"user name", "https://user@x.example/", std::unexpected(kLinkRefused)},
      {"password", "https://:secret@x.example/", std::unexpected(kLinkRefused)},
      {"relative", "/orders/1", std::unexpected(kLinkInvalid)},
      {"empty", "", std::unexpected(kLinkInvalid)},
      {"no scheme", "pay.example/checkout", std::unexpected(kLinkInvalid)},
      {"web scheme without host", "https://", std::unexpected(kLinkInvalid)},
      {"bad port", "https://x.example:99999/", std::unexpected(kLinkInvalid)},
      {"port not a number", "https://x.example:ab/", std::unexpected(kLinkInvalid)},
      {"forbidden host character", "https://x<y.example/", std::unexpected(kLinkInvalid)},
      {"number that is no IPv4 address", "https://1.2.3.4.5/", std::unexpected(kLinkInvalid)},
      {"IPv4 host", "https://127.0.0.1/a", "https://127.0.0.1/a"},
      {"too long and unparsable", std::string(5000, 'x'), std::unexpected(kLinkInvalid)},
      // Addresses a browser refuses to parse get the first message, whatever
      // the later checks would say.
      {"empty Punycode label", "http://xn--/", std::unexpected(kLinkInvalid)},
      {"invalid Punycode", "https://xn--a.com/", std::unexpected(kLinkInvalid)},
      {"IPv6 too short", "https://[1:2]/", std::unexpected(kLinkInvalid)},
      {"IPv6 compressed twice", "http://[::1::2]/x", std::unexpected(kLinkInvalid)},
      {"IPv6 too long", "http://[1:2:3:4:5:6:7:8:9]/", std::unexpected(kLinkInvalid)},
      {"space in an opaque host", "foo://exa mple/", std::unexpected(kLinkInvalid)},
      {"ideographic space in the host", "https://example.com\u3000/x",
       std::unexpected(kLinkInvalid)},
      // What parses is opened in the form a browser would go to.
      {"IPv4 in hexadecimal", "http://0x7f.1/", "http://127.0.0.1/"},
      {"IPv4 short form", "http://127.1/", "http://127.0.0.1/"},
      {"IPv4 as one number", "http://4294967295/", "http://255.255.255.255/"},
      {"internationalised host", "http://例子.com/", "http://xn--fsqu00a.com/"},
      {"full-width host", "http://ＥＸＡＭＰＬＥ.com/", "http://example.com/"},
      {"IPv6 written out", "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"angle brackets in the path", "http://example.com/<a>", "http://example.com/%3Ca%3E"},
      {"quote in the path", "http://example.com/a\"b", "http://example.com/a%22b"},
      {"dot segments", "https://pay.example/a/../b/./c", "https://pay.example/b/c"},
  };
  for (const auto& c : cases) {
    auto link = open_payment_link(c.address);
    // Reduces the parsed link to its text, so that accepted and refused rows can be compared with
    // one expected value.
    const Result<std::string> got =
        link ? Result<std::string>(link->href()) : std::unexpected(link.error());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PaymentLinks, OpenerFailureLosesItsOwnText) {
  // Success passes through unchanged.
  EXPECT_EQ(map_payment_open_error({}), Result<void>());
  // The opener's text describes the local system, so the user gets the fixed message that points
  // to the website's order page instead.
  EXPECT_EQ(map_payment_open_error(std::unexpected(std::string("gio: no handler"))),
            Result<void>(std::unexpected(kOpenFailed)));
}

TEST(Checkout, OnlyAUrlReplyIsCheckedOpenedAndCleared) {
  std::vector<std::string> opened;
  // Records each address and always succeeds, so opened shows both whether the opener was called
  // and with what.
  OpenUrl opener = [&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    return {};
  };
  const json::value order = json::object{{"trade_no", "T1"}};

  auto url = finish_checkout(
      json::object{{"order", order}, {"kind", "url"}, {"data", "HTTPS://Pay.Example/p?x=1"}}, opener);
  ASSERT_TRUE(url.has_value());
  // Once the page is open, data is set to null while order and kind stay, so the payment address
  // does not travel on with the reply.
  EXPECT_EQ(*url, (json::value(json::object{{"order", order}, {"kind", "url"}, {"data", nullptr}})));
  // The opener gets the normalized address, with scheme and host in lower case, and not the text
  // from the reply.
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example/p?x=1"});

  // Emptied so that the check after the next three replies covers only those.
  opened.clear();
  // A QR reply keeps its data, because the caller still needs it; only the kind "url" is opened
  // here.
  const json::value qr = json::object{{"order", order}, {"kind", "qr"}, {"data", "weixin://pay"}};
  EXPECT_EQ(finish_checkout(qr, opener), Result<json::value>(qr));
  const json::value plain = json::array{1, 2};
  EXPECT_EQ(finish_checkout(plain, opener), Result<json::value>(plain));
  // Without a kind, even a valid web address in data is neither opened nor cleared.
  const json::value no_kind = json::object{{"data", "https://x.example/"}};
  EXPECT_EQ(finish_checkout(no_kind, opener), Result<json::value>(no_kind));
  EXPECT_TRUE(opened.empty());

  struct Refused {
    const char* name;
    json::object reply;
    AppError expected;
  };
  // Missing data and data that is not text are treated like an address that does not parse. A
  // refused address turns the whole checkout reply into an error, so the order is not returned
  // either.
  const std::vector<Refused> refused = {
      {"ftp", {{"kind", "url"}, {"data", "ftp://x.example/a"}}, kLinkRefused},
      {"data missing", {{"kind", "url"}}, kLinkInvalid},
      {"data not text", {{"kind", "url"}, {"data", 5}}, kLinkInvalid},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(finish_checkout(c.reply, opener), Result<json::value>(std::unexpected(c.expected))) << c.name;
  }
  // Still empty after the refused replies, so the checks run before the opener is called.
  EXPECT_TRUE(opened.empty());

  // Always fails, to reach the last step with an address that passes the checks.
  OpenUrl failing = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser"));
  };
  // A failed opening gives kOpenFailed in place of the reply, and the opener's own text is lost
  // here too.
  EXPECT_EQ(finish_checkout(json::object{{"kind", "url"}, {"data", "https://x.example/"}}, failing),
            Result<json::value>(std::unexpected(kOpenFailed)));
}

}  // namespace
}  // namespace vellmora::service
