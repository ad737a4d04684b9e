// Commands against the service double: signing out at the service, a
// checkout that opens its payment page, and the notices repeat.

#include "doubles/service/service_env.hpp"
#include "unit/commands_bodies/rig.hpp"

namespace vellmora::commands::testing {
namespace {

using vellmora::testing::kPrimaryHost;
using vellmora::testing::ServiceDouble;
using vellmora::testing::ServiceWorld;

json::object data(json::value value) {
  return json::object{{"json", json::object{{"data", std::move(value)}}}};
}

class ServiceCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new ServiceDouble(); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override {
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    double_->health(kPrimaryHost);
    double_->route("*", "POST", "/api/v1/auth/refresh",
                   {json::object{{"handler", "auth_refresh"}}});
  }

  // A rig whose account holds a saved login, as after a sign-in.
  std::unique_ptr<Rig> signed_in_rig() {
    service::AccountService account = world->account();
    auto issued = double_->issue_tokens(account.device_id);
    refresh_token = std::string(issued.at("refresh_token").as_string());
    world->store.set_secret(service::kCredentialService, service::kCredentialUser,
                            R"({"refresh_token":")" + refresh_token + R"(","device_id":")" +
                                account.device_id + R"("})");
    EXPECT_EQ(service::read_saved_login(account), Result<bool>(true));
    auto rig = std::make_unique<Rig>(std::move(account));
    rig->core->state.snapshot.logged_in = true;
    rig->register_all();
    return rig;
  }
  bool entry_kept() {
    return world->store.secret(service::kCredentialService, service::kCredentialUser).has_value();
  }

  static ServiceDouble* double_;
  std::unique_ptr<ServiceWorld> world;
  std::string refresh_token;
};
ServiceDouble* ServiceCommands::double_ = nullptr;

TEST_F(ServiceCommands, LogoutSignsOutAtTheServiceThenForgetsTheLogin) {
  double_->route("*", "POST", "/api/v1/auth/logout", {json::object{{"handler", "auth_logout"}}});
  auto rig = signed_in_rig();
  double_->clear_log();
  auto reply = rig->call("logout");
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_EQ(json::serialize(reply->value()), encode_app_snapshot(default_snapshot()));
  EXPECT_TRUE(rig->core->state.account.refresh_token.empty());
  EXPECT_FALSE(entry_kept());

  auto sent = double_->requests_to(kPrimaryHost, "/api/v1/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].at("body").as_string()),
            (json::value(json::object{{"refresh_token", refresh_token}})));
  EXPECT_TRUE(ServiceDouble::header_of(sent[0], "Authorization").starts_with("Bearer"));
  EXPECT_EQ(ServiceDouble::header_of(sent[0], "Content-Type"), "application/json");
}

TEST_F(ServiceCommands, LogoutFailuresKeepTheLogin) {
  struct Case {
    const char* what;
    json::object response;
    const char* message;
  };
  const Case cases[] = {
      {"401", json::object{{"status", 401}, {"json", json::object{{"code", "AUTH_INVALID"}}}},
       "服务器注销失败，请稍后重试"},
      {"500", json::object{{"status", 500}, {"body", "oops"}}, "服务器注销失败，请稍后重试"},
      {"no answer", json::object{{"close_before_headers", true}},
       "无法注销服务器登录，请联网后重试"},
  };
  for (const Case& c : cases) {
    double_->reset();
    double_->health(kPrimaryHost);
    double_->route("*", "POST", "/api/v1/auth/logout", {c.response});
    auto rig = signed_in_rig();
    auto reply = rig->call("logout");
    EXPECT_EQ(error_message(*reply), c.message) << c.what;
    EXPECT_EQ(error_code(*reply), "LOCAL_ERROR") << c.what;
    EXPECT_EQ(rig->core->state.account.refresh_token, refresh_token) << c.what;
    EXPECT_TRUE(rig->core->state.snapshot.logged_in) << c.what;
    EXPECT_TRUE(entry_kept()) << c.what;
  }
}

TEST_F(ServiceCommands, CheckoutOpensThePaymentPageAfterAppCoreIsReleased) {
  double_->route("*", "POST", "/api/v1/client/store/checkout",
                 {data(json::object{{"order", json::object{{"trade_no", "T1"}}},
                                    {"kind", "url"},
                                    {"data", "HTTPS://Pay.Example/p?x=1"}}),
                  data(json::object{{"kind", "url"}, {"data", "ftp://pay.example/p"}}),
                  data(json::object{{"kind", "qr"}, {"data", "qr text"}})});
  auto rig = signed_in_rig();
  const json::object payload{{"trade_no", "T1"}, {"method", nullptr}};

  auto opened = rig->call("store_request", {{"action", "checkout"}, {"payload", payload}});
  ASSERT_TRUE(opened->ok()) << json::serialize(opened->value());
  EXPECT_EQ(json::serialize(opened->value()),
            R"({"order":{"trade_no":"T1"},"kind":"url","data":null})");
  ASSERT_EQ(rig->app.open.opened.size(), 1u);
  EXPECT_EQ(rig->app.open.opened[0], "https://pay.example/p?x=1");

  auto refused = rig->call("store_request", {{"action", "checkout"}, {"payload", payload}});
  EXPECT_EQ(error_message(*refused), "此支付链接无法打开，请在网站订单中心继续");
  EXPECT_EQ(rig->app.open.opened.size(), 1u);

  auto qr = rig->call("store_request", {{"action", "checkout"}, {"payload", payload}});
  ASSERT_TRUE(qr->ok());
  EXPECT_EQ(json::serialize(qr->value()), R"({"kind":"qr","data":"qr text"})");
}

TEST_F(ServiceCommands, CatalogNeedsNoLogin) {
  double_->route("*", "GET", "/api/v1/client/plans", {data(json::array{json::object{{"id", 1}}})});
  auto rig = std::make_unique<Rig>(world->account());
  rig->register_all();
  auto reply = rig->call("store_request", {{"action", "catalog"}});
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_EQ(json::serialize(reply->value()), R"([{"id":1}])");
}

}  // namespace
}  // namespace vellmora::commands::testing
