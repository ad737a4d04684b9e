// Fetching notice pages from the service double: the request on the wire,
// every way the reply can fail, and the command's one repeat.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/service/service_env.hpp"
#include "service/notices.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;
using testing::kPanelHost;
using testing::kPanelOrigin;
using testing::kPrimaryHost;
using testing::kPrimaryOrigin;
using testing::ServiceDouble;
using testing::ServiceWorld;

const char* kNotices = "/api/v1/notices";

// The outer "json" key tells the double to send its value as the body; the client sees the part
// from "data" on. The page is a parameter so that a test can answer with another page than the one
// asked for. The total stays 3 even when no items are given, and such a page still reads as valid.
json::object page_reply(std::uint32_t page, json::array items = {}) {
  return json::object{{"json", json::object{{"data", json::object{{"items", std::move(items)},
                                                                  {"page", page},
                                                                  {"page_size", 20},
                                                                  {"total", 3}}}}}};
}

// fetch_notice_page takes an origin and a client directly, so most tests here need no account. The
// command, fetch_notices, gets an origin source and a client factory instead.
class Notices : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    client = std::make_unique<http::Client>(*http::make_client(double_->client_options()));
  }

  std::unique_ptr<ServiceWorld> world;
  std::unique_ptr<http::Client> client;
};

TEST_F(Notices, OnePageWithOnlyAnAcceptHeader) {
  double_->route(kPrimaryHost, "GET", kNotices,
                 {page_reply(7, json::array{json::object{
                                    {"id", 1}, {"title", "t"}, {"content", "c"}, {"level", "info"}}})});
  auto page = fetch_notice_page(kPrimaryOrigin, *client, 7);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->items.size(), 1u);
  // The reply above has no fingerprint, so the client adds it to each item while reading the page.
  EXPECT_EQ(page->items[0].fingerprint.size(), 64u);
  auto seen = double_->requests_to(kPrimaryHost, kNotices);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("target"), "/api/v1/notices?page=7&page_size=20");
  auto headers = ServiceDouble::headers_of(seen[0]);
  std::vector<std::string> names;
  for (auto& h : headers) names.push_back(h.first);
  // Compares the full list of names, so one extra header, such as the device id that account
  // requests carry, fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
  EXPECT_EQ(ServiceDouble::header_of(seen[0], "Accept"), "application/json");
}

TEST_F(Notices, FailuresByWhereTheyHappen) {
  const std::string exact_body = [] {
    // A valid reply padded with spaces to exactly 4,194,304 bytes.
    std::string body = json::serialize(json::object{
        {"data", json::object{{"items", json::array{}}, {"page", 1}, {"page_size", 20}, {"total", 0}}}});
    // JSON allows spaces after the value, so the padded text is still a valid reply and its size
    // is the one thing that is tested.
    body.resize(4'194'304, ' ');
    return body;
  }();
  struct Case {
    const char* name;
    json::object reply;
    std::optional<std::string> message;  // none: the page reads
  };
  // A reply that ends before its announced length is incomplete, even when that length is over the
  // limit: with 5,000,000 bytes announced on top, the error is still the one for a cut body. "Too
  // large" needs a byte more than 4,194,304 to arrive, with or without a length. The redirect is
  // not followed and counts as a bad status.
  const std::vector<Case> cases = {
      {"closed before the reply", json::object{{"close_before_headers", true}},
       "暂时无法同步系统通知，请检查网络后刷新"},
      {"status 500", json::object{{"status", 500}, {"json", json::object{}}}, "系统通知服务暂不可用，请稍后刷新"},
      {"redirect", json::object{{"status", 302}, {"headers", json::array{json::array{"Location", "/x"}}}},
       "系统通知服务暂不可用，请稍后刷新"},
      {"cut body", [] {
         auto r = page_reply(1);
         r["announce_extra"] = 100;
         return r;
       }(),
       "系统通知未接收完整，请刷新重试"},
      {"announces more than the limit and breaks off", [] {
         auto r = page_reply(1);
         r["announce_extra"] = 5'000'000;
         return r;
       }(),
       "系统通知未接收完整，请刷新重试"},
      {"one byte over with its length", json::object{{"fill", json::object{{"byte", " "}, {"count", 4'194'305}}}},
       "系统通知响应过大"},
      {"one byte over without length", json::object{{"fill", json::object{{"byte", " "}, {"count", 4'194'305}}},
                                                     {"length", "none"}},
       "系统通知响应过大"},
      {"exactly the limit", json::object{{"body", exact_body}, {"length", "none"}}, std::nullopt},
      {"HTML", json::object{{"body", "<html>"}, {"content_type", "text/html"}}, "系统通知数据异常，请稍后刷新"},
      {"another page", page_reply(2), "系统通知分页异常，请稍后刷新"},
  };
  for (const auto& c : cases) {
    double_->route(kPrimaryHost, "GET", kNotices, {c.reply});
    auto page = fetch_notice_page(kPrimaryOrigin, *client, 1);
    if (c.message) {
      // Compares the whole result, so the code LOCAL_ERROR is checked along with the message.
      EXPECT_EQ(page, Result<Page>(std::unexpected(AppError{"LOCAL_ERROR", *c.message}))) << c.name;
    } else {
      EXPECT_TRUE(page.has_value()) << c.name << ": " << page.error().message;
    }
  }
}

TEST_F(Notices, PageNumbersOutsideTheRangeSendNothing) {
  // The values just outside both ends: pages run from 1 to 50,000.
  for (std::uint32_t page : {0u, 50'001u}) {
    EXPECT_EQ(fetch_notice_page(kPrimaryOrigin, *client, page).error().message, "通知页码无效") << page;
    int resolutions = 0;
    auto result = fetch_notices(
        page, [&](bool) -> Result<std::string> { ++resolutions; return std::string(kPrimaryOrigin); },
        double_->factory());
    EXPECT_EQ(result.error().message, "通知页码无效") << page;
    // The number is checked before an origin is asked for, so a bad page costs neither a health
    // probe nor a request.
    EXPECT_EQ(resolutions, 0) << page;
  }
  EXPECT_TRUE(double_->log().empty());
  double_->route(kPrimaryHost, "GET", kNotices, {page_reply(50'000)});
  EXPECT_TRUE(fetch_notice_page(kPrimaryOrigin, *client, 50'000).has_value());
}

TEST_F(Notices, TheCommandRepeatsOnceAfterAForcedResolution) {
  auto account = world->account();
  double_->health(kPrimaryHost);
  double_->health(kPanelHost);
  // The first call comes with force false, the repeat with force true. Resolving stores its choice
  // in account.api_origin, which is why the origin is read from there and can be checked after the
  // command.
  NoticeOriginSource origin = [&](bool force) -> Result<std::string> {
    if (auto base = api_base(account, force); !base) return std::unexpected(std::move(base.error()));
    return account.api_origin;
  };
  // Bad paging on the first origin, a good page on the second.
  double_->route(kPrimaryHost, "GET", kNotices, {page_reply(2)});
  double_->route(kPanelHost, "GET", kNotices, {page_reply(1)});
  auto page = fetch_notices(1, origin, double_->factory());
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(account.api_origin, kPanelOrigin);

  // Failing twice: the second error, no third attempt.
  double_->clear_log();
  // The account now stands on the panel origin, so the order is reversed: the panel answers first
  // with 503, then the primary with text that is not JSON. The error expected below is the
  // primary's, the later of the two.
  double_->route(kPanelHost, "GET", kNotices, {json::object{{"status", 503}, {"json", json::object{}}}});
  double_->route(kPrimaryHost, "GET", kNotices, {json::object{{"body", "x"}}});
  auto twice = fetch_notices(1, origin, double_->factory());
  EXPECT_EQ(twice.error().message, "系统通知数据异常，请稍后刷新");
  EXPECT_EQ(double_->requests_to(kPanelHost, kNotices).size() + double_->requests_to(kPrimaryHost, kNotices).size(),
            2u);

  // No other origin: the resolution's error.
  NoticeOriginSource lonely = [&](bool force) -> Result<std::string> {
    // The panel still answers 503 from the route above, so the command asks again with force. The
    // error returned here then replaces the one of the failed request.
    if (force) return std::unexpected(AppError{"NETWORK_UNAVAILABLE", "主用和备用服务暂时无法连接，请稍后重试或打开导航页"});
    return std::string(kPanelOrigin);
  };
  EXPECT_EQ(fetch_notices(1, lonely, double_->factory()).error().code, "NETWORK_UNAVAILABLE");

  http::ClientFactory broken = [] { return std::expected<http::Client, std::string>(std::unexpected(std::string("无法初始化网络组件"))); };
  // A client that cannot be built is not a reason to look for another origin: a forced call to
  // lonely would have given NETWORK_UNAVAILABLE instead.
  EXPECT_EQ(fetch_notices(1, lonely, broken).error(), (AppError{"LOCAL_ERROR", "无法初始化网络组件"}));
}

}  // namespace
}  // namespace vellmora::service
