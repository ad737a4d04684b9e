// The store and invite requests against the service double: which request
// each action sends, with or without a token, and what comes back.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/service/service_env.hpp"
#include "service/store.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;
using testing::kPrimaryHost;
using testing::ServiceDouble;
using testing::ServiceWorld;

// Wraps a value in the envelope the client routes answer with; the request functions hand back
// what is inside "data". Pass false for bearer where the request is meant to arrive without a
// token, as for the catalog.
json::object data(json::value value, bool bearer = true) {
  return json::object{{"json", json::object{{"data", std::move(value)}}}, {"bearer", bearer}};
}

// Starts each test with a service that has loaded a saved login. Only the refresh token is stored,
// so the access token on later requests has to come from the refresh route registered here. The
// primary host is healthy, so origin resolution succeeds without further setup.
class StoreRequests : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    double_->health(kPrimaryHost);
    double_->route("*", "POST", "/api/v1/auth/refresh", {json::object{{"handler", "auth_refresh"}}});
    service = std::make_unique<AccountService>(world->account());
    auto issued = double_->issue_tokens(service->device_id);
    // The saved login names the same device id the tokens were issued for, which is why the
    // service has to exist before this step.
    world->store.set_secret(kCredentialService, kCredentialUser,
                            R"({"refresh_token":")" + std::string(issued.at("refresh_token").as_string()) +
                                R"(","device_id":")" + service->device_id + R"("})");
    // True means that a saved login was found. A fatal failure in SetUp keeps the test body from
    // running, so no test continues without a login.
    ASSERT_EQ(read_saved_login(*service), Result<bool>(true));
  }
  // Leaves out the traffic that goes with a request: token refreshes lie outside the prefix, and
  // health probes are excluded by name. What remains can be compared with the actions one to one.
  json::array api_log() {
    json::array out;
    for (auto& r : double_->log()) {
      const std::string_view target = r.at("target").as_string();
      if (target.starts_with("/api/v1/client/") && target != "/api/v1/client/health") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<ServiceWorld> world;
  std::unique_ptr<AccountService> service;
};

const AppError kSignIn{"LOCAL_ERROR", "请先登录账号"};

// The second argument tells the functions whether the user is signed in, and it decides even
// though the service holds a login. Signed out, "bogus" gives the sign-in error; signed in, it
// gives the unsupported-action error, so the login is checked before the action name.
TEST_F(StoreRequests, TheCatalogIsPublicEverythingElseNeedsSignIn) {
  double_->route("*", "GET", "/api/v1/client/plans", {data(json::array{json::object{{"id", 1}}}, false)});
  auto catalog = store_request(*service, false, "catalog", nullptr);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(*catalog, (json::value(json::array{json::object{{"id", 1}}})));
  auto seen = api_log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(ServiceDouble::header_of(seen[0], "Authorization"), "");

  // Emptied so that the check after the two loops covers the complete log: a refused action may
  // not even cause a probe or a token refresh.
  double_->clear_log();
  for (const char* action : {"index", "order", "save", "cancel", "checkout", "bogus"}) {
    EXPECT_EQ(store_request(*service, false, action, json::object{{"trade_no", "T1"}}).error(), kSignIn) << action;
  }
  for (const char* action : {"index", "details", "generate", "bogus"}) {
    EXPECT_EQ(invite_request(*service, false, action, std::nullopt).error(), kSignIn) << action;
  }
  EXPECT_TRUE(double_->log().empty());

  // Action names are matched exactly, including case, so "INDEX" is as unknown as "bogus".
  for (const char* action : {"bogus", "INDEX", "Catalog"}) {
    EXPECT_EQ(store_request(*service, true, action, nullptr).error(), (AppError{"LOCAL_ERROR", "不支持的套餐操作"}))
        << action;
  }
  EXPECT_EQ(invite_request(*service, true, "bogus", std::nullopt).error(),
            (AppError{"LOCAL_ERROR", "不支持的邀请操作"}));
  EXPECT_TRUE(api_log().empty());
}

// Runs the actions in a fixed order and then compares the log with the expected list, entry by
// entry. An action added here needs its entry at the same place in that list.
TEST_F(StoreRequests, EachActionSendsItsRequest) {
  double_->route("*", "GET", "/api/v1/client/store", {data(json::object{{"plans", 2}})});
  double_->route("*", "GET", "/api/v1/client/store/order?trade_no=Ab-9_x", {data(json::object{{"order", 1}})});
  double_->route("*", "POST", "/api/v1/client/store/save", {data(json::object{{"saved", true}})});
  double_->route("*", "POST", "/api/v1/client/store/cancel",
                 {json::object{{"status", 404}, {"json", json::object{{"code", "STORE_ORDER_NOT_FOUND"}}}}});
  double_->route("*", "POST", "/api/v1/client/store/checkout",
                 {data(json::object{{"kind", "url"}, {"data", "https://pay.example/p"}})});
  double_->route("*", "GET", "/api/v1/client/invite", {data(json::object{{"codes", json::array{}}})});
  double_->route("*", "GET", "/api/v1/client/invite/details", {data(json::object{{"page", 1}})});
  double_->route("*", "POST", "/api/v1/client/invite/generate", {data(json::object{{"codes", 1}})});

  EXPECT_EQ(store_request(*service, true, "index", nullptr), Result<json::value>(json::object{{"plans", 2}}));
  EXPECT_EQ(store_request(*service, true, "order", json::object{{"trade_no", "Ab-9_x"}}),
            Result<json::value>(json::object{{"order", 1}}));
  // The null coupon is deliberate: the body check at the end expects it to be sent as null and not
  // dropped.
  const json::value save = json::object{{"plan_id", 3}, {"period", "month"}, {"coupon_code", nullptr}};
  EXPECT_EQ(store_request(*service, true, "save", save), Result<json::value>(json::object{{"saved", true}}));
  // The reply carries just a code; the message for the user is supplied on the client side.
  EXPECT_EQ(store_request(*service, true, "cancel", json::object{{"trade_no", "T"}}).error(),
            (AppError{"STORE_ORDER_NOT_FOUND", "找不到订单，请刷新列表"}));
  auto checkout = store_request(*service, true, "checkout", json::object{{"trade_no", "T"}, {"method", nullptr}});
  ASSERT_TRUE(checkout.has_value());
  EXPECT_EQ(checkout->at("data"), "https://pay.example/p");  // opening is the caller's next step
  // The page is meaningless for "index" and must not reach the target: the expected entry has no
  // query.
  EXPECT_EQ(invite_request(*service, true, "index", 9), Result<json::value>(json::object{{"codes", json::array{}}}));
  // Without a page the first one is requested, so the log shows page=1. The next line uses 100000
  // to show that a large page is passed on unchanged.
  EXPECT_TRUE(invite_request(*service, true, "details", std::nullopt).has_value());
  EXPECT_TRUE(invite_request(*service, true, "details", 100'000).has_value());
  EXPECT_TRUE(invite_request(*service, true, "generate", 5).has_value());
  // Refused before any request.
  EXPECT_EQ(store_request(*service, true, "order", json::object{{"trade_no", "a.b"}}).error().message, "订单编号无效");
  // Pages start at 1. Neither this call nor the one above it has an entry in the list below, so a
  // request from either would make the size check fail.
  EXPECT_EQ(invite_request(*service, true, "details", 0).error().message, "页码无效，请刷新后重试");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/api/v1/client/store"},
      {"GET", "/api/v1/client/store/order?trade_no=Ab-9_x"},
      {"POST", "/api/v1/client/store/save"},
      {"POST", "/api/v1/client/store/cancel"},
      {"POST", "/api/v1/client/store/checkout"},
      {"GET", "/api/v1/client/invite"},
      {"GET", "/api/v1/client/invite/details?page=1"},
      {"GET", "/api/v1/client/invite/details?page=100000"},
      {"POST", "/api/v1/client/invite/generate"},
  };
  auto seen = api_log();
  // Fatal on purpose, because the loop and the fixed indexes after it would otherwise read past
  // the end of a shorter log.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].at("method"), json::value(expected[i].first)) << i;
    EXPECT_EQ(seen[i].at("target"), json::value(expected[i].second)) << i;
    // Checks the prefix alone, since the rest of the token is made up by the double.
    EXPECT_TRUE(ServiceDouble::header_of(seen[i], "Authorization").starts_with("Bearer at-")) << i;
  }
  // Index 2 is the save request. Comparing parsed values instead of text leaves the order of the
  // members open.
  EXPECT_EQ(json::parse(seen[2].at("body").as_string()), save);
  // Index 8 is the generate request; the 5 passed to it above must not appear in the body.
  EXPECT_EQ(seen[8].at("body"), "{}");
}

}  // namespace
}  // namespace vellmora::service
