// Commands against the service double: signing out at the service, a
// checkout that opens its payment page, and the notices repeat.

#include <thread>

#include "doubles/service/service_env.hpp"
#include "unit/commands_bodies/rig.hpp"

namespace vellmora::commands::testing {
namespace {

using vellmora::testing::kPrimaryHost;
using vellmora::testing::ServiceDouble;
using vellmora::testing::ServiceWorld;

// Builds a scripted answer for the double. The outer "json" key belongs to the script, and the
// service's own envelope is the inner object, so data(5) is sent as {"data":5}. The commands reply
// without that envelope.
json::object data(json::value value) {
  return json::object{{"json", json::object{{"data", std::move(value)}}}};
}

// The double is shared between tests, so SetUp clears it and builds a fresh world on it. The
// health answer lets a command find the primary host, and each test adds the routes it needs.
class ServiceCommands : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    // Must come first: a reset also drops the scripted answers, so the health and refresh routes
    // set before it would be lost.
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    double_->health(kPrimaryHost);
    double_->route("*", "POST", "/api/v1/auth/refresh",
                   {json::object{{"handler", "auth_refresh"}}});
  }

  // A rig whose account holds a saved login, as after a sign-in.
  std::unique_ptr<Rig> signed_in_rig() {
    // The order matters. The tokens are issued for this account's device id, the store entry is
    // written with the same id, and reading it back loads the login into the account before the
    // account is moved into the rig.
    service::AccountService account = world->account();
    auto issued = double_->issue_tokens(account.device_id);
    refresh_token = std::string(issued.at("refresh_token").as_string());
    world->store.set_secret(service::kCredentialService, service::kCredentialUser,
                            R"({"refresh_token":")" + refresh_token + R"(","device_id":")" +
                                account.device_id + R"("})");
    EXPECT_EQ(service::read_saved_login(account), Result<bool>(true));
    auto rig = std::make_unique<Rig>(std::move(account));
    // Reading the saved login fills the account alone; the view's flag has to be set separately.
    rig->core->state.snapshot.logged_in = true;
    rig->register_all();
    return rig;
  }
  // Looks in the secret store and not in the account, because logging out has to clear both and a
  // failed logout has to keep both.
  bool entry_kept() {
    return world->store.secret(service::kCredentialService, service::kCredentialUser).has_value();
  }

  std::unique_ptr<ServiceWorld> world;
  // The token issued last by signed_in_rig, kept so that tests can compare it with what was sent
  // or retained.
  std::string refresh_token;
};

TEST_F(ServiceCommands, LogoutSignsOutAtTheServiceThenForgetsTheLogin) {
  double_->route("*", "POST", "/api/v1/auth/logout", {json::object{{"handler", "auth_logout"}}});
  auto rig = signed_in_rig();
  // An access token that has expired by now: logout sends it anyway, as
  // held, and refreshes nothing first.
  const std::string access_token = "held-access-token-0123456789";
  {
    std::lock_guard lock(rig->core->mutex);
    rig->core->state.account.access_token = access_token;
  }
  // Drops requests made while setting up, so the checks below count those of the logout alone.
  double_->clear_log();
  auto reply = rig->call("logout");
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  // The whole view goes back to its default, not just the logged_in flag.
  EXPECT_EQ(json::serialize(reply->value()), encode_app_snapshot(default_snapshot()));
  EXPECT_TRUE(rig->core->state.account.refresh_token.empty());
  EXPECT_FALSE(entry_kept());

  auto sent = double_->requests_to(kPrimaryHost, "/api/v1/auth/logout");
  // Fatal on purpose, since sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].at("body").as_string()),
            (json::value(json::object{{"refresh_token", refresh_token}})));
  // The held access token, sent as it is (no refresh first).
  EXPECT_EQ(ServiceDouble::header_of(sent[0], "Authorization"), "Bearer " + access_token);
  EXPECT_TRUE(double_->requests_to(kPrimaryHost, "/api/v1/auth/refresh").empty());
  EXPECT_EQ(ServiceDouble::header_of(sent[0], "Content-Type"), "application/json");
}

TEST_F(ServiceCommands, PanelLinksOpenOnTheResolvedOrigin) {
  // No saved login is set up: opening a panel page needs just the resolved origin.
  auto rig = std::make_unique<Rig>(world->account());
  rig->register_all();
  const struct {
    const char* target;
    const char* page;
  } cases[] = {
      {"plans", "/#/plan"},  // singular
      {"account", "/#/dashboard"},
      {"support", "/#/ticket"},
  };
  for (const auto& c : cases) {
    auto reply = rig->call("open_link", {{"target", c.target}});
    ASSERT_TRUE(reply->ok()) << c.target << ": " << json::serialize(reply->value());
    EXPECT_TRUE(reply->value().is_null()) << c.target;
    std::lock_guard lock(rig->app.post_mutex);
    // Stops here on an empty list, where back() would be undefined.
    ASSERT_FALSE(rig->app.open.opened.empty()) << c.target;
    EXPECT_EQ(rig->app.open.opened.back(), std::string(vellmora::testing::kPrimaryOrigin) + c.page)
        << c.target;
  }
  EXPECT_FALSE(double_->requests_to(kPrimaryHost, "/api/v1/client/health").empty())
      << "the origin was resolved by its health probe";
}

TEST_F(ServiceCommands, LogoutFailuresKeepTheLogin) {
  struct Case {
    const char* what;
    json::object response;
    const char* message;
  };
  // A 401 and a 500 share one message because the service did answer. A connection closed before
  // the headers counts as no answer and tells the user to get online.
  const Case cases[] = {
      {"401", json::object{{"status", 401}, {"json", json::object{{"code", "AUTH_INVALID"}}}},
       "服务器注销失败，请稍后重试"},
      {"500", json::object{{"status", 500}, {"body", "oops"}}, "服务器注销失败，请稍后重试"},
      {"no answer", json::object{{"close_before_headers", true}},
       "无法注销服务器登录，请联网后重试"},
  };
  for (const Case& c : cases) {
    // Each case starts from a cleared double, so the logout answer of the case before cannot be
    // used again. The health answer has to be set again as well, or no host would be found.
    double_->reset();
    double_->health(kPrimaryHost);
    double_->route("*", "POST", "/api/v1/auth/logout", {c.response});
    auto rig = signed_in_rig();
    auto reply = rig->call("logout");
    EXPECT_EQ(error_message(*reply), c.message) << c.what;
    EXPECT_EQ(error_code(*reply), "LOCAL_ERROR") << c.what;
    // The login must survive in the account, in the view and in the store, so that the user can
    // try again.
    EXPECT_EQ(rig->core->state.account.refresh_token, refresh_token) << c.what;
    EXPECT_TRUE(rig->core->state.snapshot.logged_in) << c.what;
    EXPECT_TRUE(entry_kept()) << c.what;
  }
}

TEST_F(ServiceCommands, CheckoutOpensThePaymentPageAfterAppCoreIsReleased) {
  // Three answers are scripted for the three checkout calls below and are used in that order: a
  // web link, a link with another scheme, and a QR text.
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
  // The link has been opened, so the reply carries null in its place, while the order is passed on
  // unchanged.
  EXPECT_EQ(json::serialize(opened->value()),
            R"({"order":{"trade_no":"T1"},"kind":"url","data":null})");
  ASSERT_EQ(rig->app.open.opened.size(), 1u);
  // The link is normalised before opening: scheme and host become lower case, while path and query
  // stay as sent.
  EXPECT_EQ(rig->app.open.opened[0], "https://pay.example/p?x=1");

  auto refused = rig->call("store_request", {{"action", "checkout"}, {"payload", payload}});
  // An ftp link is refused. The count staying at 1 shows that nothing was opened for it.
  EXPECT_EQ(error_message(*refused), "此支付链接无法打开，请在网站订单中心继续");
  EXPECT_EQ(rig->app.open.opened.size(), 1u);

  auto qr = rig->call("store_request", {{"action", "checkout"}, {"payload", payload}});
  ASSERT_TRUE(qr->ok());
  // A QR text is for the page to draw, so it is returned as it came.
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

class SignInCommands : public ServiceCommands {
 protected:
  void SetUp() override {
    // The base part goes first because it resets the double and creates the world; routes added
    // earlier would be wiped, and the rig below needs the world's account.
    ServiceCommands::SetUp();
    double_->route("*", "POST", "/api/v1/auth/browser/start",
                   {json::object{{"handler", "browser_start"}}});
    double_->route("*", "POST", "/api/v1/auth/browser/poll",
                   {json::object{{"handler", "browser_poll"}}});
    double_->route("*", "POST", "/api/v1/auth/browser/cancel",
                   {json::object{{"handler", "browser_cancel"}}});
    // The plan is "expired" so that its appearance in the view after the sign-in proves a refresh
    // took place.
    double_->route(
        "*", "GET", "/api/v1/user/subscription",
        {json::object{{"json", json::object{{"data", json::object{{"status", "expired"}}}}}}});
    rig = std::make_unique<Rig>(world->account());
    rig->register_all();
  }
  // Returns a copy made under the lock, because the login task opens pages while the test is
  // running.
  std::vector<std::string> opened() {
    std::lock_guard lock(rig->app.post_mutex);
    return rig->app.open.opened;
  }
  json::value browser_login() { return rig->call("snapshot")->value().at("browser_login"); }

  // Members of a derived class are destroyed before those of its base, so the rig goes before the
  // world its account came from.
  std::unique_ptr<Rig> rig;
};

TEST_F(SignInCommands, BeginReopenAndComplete) {
  auto begun = rig->call("begin_browser_login", {{"registration", true}});
  ASSERT_TRUE(begun->ok()) << json::serialize(begun->value());
  EXPECT_EQ(begun->value().at("browser_login").at("phase").as_string(), "starting");
  // The clock is the test's own. Once the task sleeps on it, the start request is done and the
  // page opened, so what is read below no longer depends on timing.
  ASSERT_TRUE(world->clock.wait_for_sleepers(1)) << "the task waits between its polls";

  const json::value waiting = browser_login();
  EXPECT_EQ(waiting.at("phase").as_string(), "waiting");
  EXPECT_TRUE(waiting.at("error").is_null());
  EXPECT_TRUE(waiting.at("registration").as_bool());
  auto pages = opened();
  ASSERT_EQ(pages.size(), 1u);
  // The request id differs from run to run, so just the text before it and the flow ending are
  // compared; that ending comes from registration being true.
  const std::string prefix =
      std::string(vellmora::testing::kPrimaryOrigin) + "/desktop/login#request_id=";
  ASSERT_TRUE(pages[0].starts_with(prefix)) << pages[0];
  EXPECT_TRUE(pages[0].ends_with("&flow=register")) << pages[0];

  auto same_kind = rig->call("begin_browser_login", {{"registration", true}});
  EXPECT_EQ(json::serialize(same_kind->value().at("browser_login")), json::serialize(waiting))
      << "the same kind of attempt goes on";
  auto reopened = rig->call("reopen_browser_login");
  ASSERT_TRUE(reopened->ok()) << json::serialize(reopened->value());
  // The same address is opened twice, request id included, so reopening does not begin a new
  // attempt. The outer parentheses keep the comma in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(opened(), (std::vector<std::string>{pages[0], pages[0]}));

  // The sign-in is completed at the double before the clock moves, so the poll that follows finds
  // it done.
  double_->control("POST", "/browser/complete", json::object{});
  // Moves the test's clock on by 3 seconds to wake the task; real time alone would leave it
  // asleep.
  world->clock.advance(std::chrono::seconds(3));
  // The task finishes on its own thread, so its end is awaited in real time, at most 2000 times 10
  // ms or 20 seconds. The cleared attempt id is the sign, read under AppCore's mutex.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(rig->core->mutex);
      if (!rig->core->state.login_attempt_id) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto done = rig->call("snapshot");
  EXPECT_TRUE(done->value().at("logged_in").as_bool()) << json::serialize(done->value());
  EXPECT_TRUE(done->value().at("browser_login").is_null());
  EXPECT_FALSE(rig->core->state.account.refresh_token.empty());
  EXPECT_EQ(done->value().at("subscription").at("status").as_string(), "expired")
      << "the plan was refreshed after the sign-in";
}

TEST_F(SignInCommands, CancelTellsTheService) {
  ASSERT_TRUE(rig->call("begin_browser_login")->ok());
  // The attempt has to be started at the service before it is cancelled, or there would be nothing
  // to cancel there.
  ASSERT_TRUE(world->clock.wait_for_sleepers(1));
  auto cancelled = rig->call("cancel_browser_login");
  ASSERT_TRUE(cancelled->ok());
  EXPECT_TRUE(cancelled->value().at("browser_login").is_null());
  EXPECT_EQ(error_message(*rig->call("reopen_browser_login")), "请重新发起登录");
  // The cancel request may arrive after the command has replied, so the log is polled for it.
  bool sent = false;
  for (int i = 0; i < 2000 && !sent; ++i) {
    sent = !double_->requests_to(vellmora::testing::kPrimaryHost, "/api/v1/auth/browser/cancel")
                .empty();
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent) << "the started attempt is cancelled at the service";
  {
    std::lock_guard lock(rig->core->mutex);
    EXPECT_FALSE(rig->core->state.login_attempt_id) << "the command forgot the attempt";
  }
  // The task wakes, finds its attempt gone and ends: it polls no more and
  // never sleeps again.
  const auto polls_before = double_->requests_to(kPrimaryHost, "/api/v1/auth/browser/poll").size();
  ASSERT_EQ(world->clock.sleepers(), 1u) << "the task still waits for its next poll";
  world->clock.advance(std::chrono::seconds(3));
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = world->clock.sleepers() == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The sleeper count also drops to 0 for a moment when a woken task is about to poll and sleep
  // again. This real pause gives such a task time to show itself before the count is checked once
  // more.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(world->clock.sleepers(), 0u) << "the task ended instead of waiting again";
  EXPECT_EQ(double_->requests_to(kPrimaryHost, "/api/v1/auth/browser/poll").size(), polls_before)
      << "no poll for a cancelled attempt";
  std::lock_guard lock(rig->core->mutex);
  EXPECT_FALSE(rig->core->state.login_attempt_id);
  // The cancelled attempt must not have left a login behind.
  EXPECT_TRUE(rig->core->state.account.refresh_token.empty());
}

}  // namespace
}  // namespace vellmora::commands::testing
