// The request operations against the service double: headers on the wire,
// the one repeat of get_json, the token refresh with its rotation, and the
// saved login's failure paths that talk to the service.

#include <set>

#include <gtest/gtest.h>

#include "doubles/service/service_env.hpp"
#include "service/account.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;
using platform::CredentialOutcome;
using testing::kPanelHost;
using testing::kPanelOrigin;
using testing::kPrimaryHost;
using testing::kPrimaryOrigin;
using testing::ServiceDouble;
using testing::ServiceWorld;

// The error expected when a reply arrives but its body cannot be read as an envelope.
const AppError kInvalidReply{"LOCAL_ERROR", "服务器响应异常，请稍后重试"};

// The tests make an AccountService from the world, script the double and then read two sides of
// the result: what the call returned or changed in the service, and what the double logged.
// Requests can go to either origin, so many checks count over both hosts.
class Requests : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    // Both built-in origins answer the health probe; the primary is chosen.
    double_->health(kPrimaryHost);
    // The second healthy origin is what lets a forced resolution move away from the primary. Tests
    // that call reset lose both probes and have to set up those they need.
    double_->health(kPanelHost);
  }

  // Returns a service with a refresh token but no access token yet, as after a program start with
  // a saved login. The first authorized call on it therefore refreshes first. The token is issued
  // by the double for this very device id, so the double accepts it.
  AccountService signed_in_service() {
    auto service = world->account();
    auto issued = double_->issue_tokens(service.device_id);
    // The same text form that the client writes itself; a later test compares the entry with it
    // character by character.
    world->store.set_secret(kCredentialService, kCredentialUser,
                            R"({"refresh_token":")" + std::string(issued.at("refresh_token").as_string()) +
                                R"(","device_id":")" + service.device_id + R"("})");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(read_saved_login(service), Result<bool>(true));
    double_->route("*", "POST", "/api/v1/auth/refresh",
                   {json::object{{"handler", "auth_refresh"}}});
    double_->route("*", "POST", "/api/v1/auth/logout",
                   {json::object{{"handler", "auth_logout"}}});
    return service;
  }

  std::vector<json::value> api_requests(const std::string& path) {
    std::vector<json::value> out;
    for (auto& r : double_->log()) {
      std::string target(r.at("target").as_string());
      // Compares the path without its query. When there is no '?', find gives npos and the whole
      // target is compared. The host is not looked at, so requests to both origins are counted.
      if (target.substr(0, target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<ServiceWorld> world;
};

TEST_F(Requests, TheSevenHeadersInOrderAndANewRequestIdPerAttempt) {
  // The 503 from the primary forces the second attempt, so one call yields two sets of headers to
  // compare.
  double_->route(kPrimaryHost, "GET", "/api/v1/client/plans",
                 {json::object{{"status", 503}, {"json", json::object{}}}});
  double_->route(kPanelHost, "GET", "/api/v1/client/plans",
                 {json::object{{"json", json::object{{"data", json::array{}}}}}});
  auto service = world->account();
  auto reply = get_json(service, "client/plans", false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(service.api_origin, kPanelOrigin);

  auto attempts = api_requests("/api/v1/client/plans");
  ASSERT_EQ(attempts.size(), 2u);
  std::set<std::string> ids;
  for (auto& attempt : attempts) {
    auto headers = ServiceDouble::headers_of(attempt);
    // Nine in total: Host and User-Agent in front of the seven named by the test.
    ASSERT_EQ(headers.size(), 9u);
    const std::vector<std::string> names{"Host",        "User-Agent",       "Accept",
                                         "X-Device-ID", "X-Client-Version", "X-Core-Version",
                                         "X-Platform",  "X-Architecture",   "X-Request-ID"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(headers[i].first, names[i]);
    EXPECT_EQ(headers[1].second, "Vellmora/0.1.14");
    EXPECT_EQ(headers[2].second, "application/json");
    EXPECT_EQ(headers[3].second, service.device_id);
    EXPECT_EQ(headers[4].second, "0.1.14");
    EXPECT_EQ(headers[5].second, "1.19.33");
    EXPECT_EQ(headers[6].second, "windows");
    EXPECT_EQ(headers[7].second, "x64");
    EXPECT_EQ(headers[8].second.size(), 36u);
    ids.insert(headers[8].second);
  }
  // The ids are collected in a set, so a repeat that reused the first id would leave one entry
  // instead of two.
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(Requests, GetJsonRepeatsOnceOnlyWhenTheFirstReplyLooksWrong) {
  const json::object ok{{"json", json::object{{"data", 1}}}};
  struct Case {
    const char* name;
    json::object first;
    bool repeated;
  };
  // Server errors, an HTML page and a connection closed before the headers lead to a repeat. The
  // content type is compared with case, so "TEXT/HTML" does not count as a page. The cut body is
  // not repeated either: its headers looked right, and get_json returns before the body has been
  // read to its end.
  const Case cases[] = {
      {"503", json::object{{"status", 503}, {"json", json::object{}}}, true},
      {"500 page", json::object{{"status", 500}, {"body", "oops"}, {"content_type", "text/plain"}}, true},
      {"HTML with charset",
       json::object{{"body", "<html>"}, {"content_type", "text/html; charset=utf-8"}}, true},
      {"closed before the headers", json::object{{"close_before_headers", true}}, true},
      {"HTML in capitals", json::object{{"body", "<html>"}, {"content_type", "TEXT/HTML"}}, false},
      {"404", json::object{{"status", 404}, {"json", json::object{}}}, false},
      {"302", json::object{{"status", 302}, {"headers", json::array{json::array{"Location", "/x"}}}},
       false},
      {"cut body", json::object{{"json", json::object{{"data", 1}}}, {"cut_after", 3}}, false},
  };
  for (const auto& c : cases) {
    double_->reset();
    double_->health(kPrimaryHost);
    double_->health(kPanelHost);
    // A new world for each case, so the service starts on the primary again and not on the origin
    // that the case before moved to.
    ServiceWorld own(*double_);
    double_->route(kPrimaryHost, "GET", "/api/v1/user/x", {c.first});
    double_->route(kPanelHost, "GET", "/api/v1/user/x", {ok});
    auto service = own.account();
    auto reply = get_json(service, "user/x", false);
    ASSERT_TRUE(reply.has_value()) << c.name;
    const auto attempts = double_->requests_to(kPrimaryHost, "/api/v1/user/x").size() +
                          double_->requests_to(kPanelHost, "/api/v1/user/x").size();
    EXPECT_EQ(attempts, c.repeated ? 2u : 1u) << c.name;
    // The origin moves together with the repeat and stays where the second attempt went.
    EXPECT_EQ(service.api_origin, c.repeated ? kPanelOrigin : kPrimaryOrigin) << c.name;
  }
}

TEST_F(Requests, TheSecondReplyIsFinalWhateverItIs) {
  auto html = json::object{{"body", "<html>"}, {"content_type", "text/html"}};
  // Routed for both hosts, so the repeat meets the same HTML page. get_json still returns it as a
  // value; that it is no envelope shows when read_envelope looks at it.
  double_->route("*", "GET", "/api/v1/client/plans", {html});
  auto service = world->account();
  auto reply = get_json(service, "client/plans", false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(read_envelope(*reply).error(), kInvalidReply);

  double_->route("*", "GET", "/api/v1/client/busy",
                 {json::object{{"status", 503}, {"json", json::object{{"code", "STORE_BUSY"}}}}});
  auto busy = get_json(service, "client/busy", false);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  // The code in the body chooses the message, even on a 503.
  EXPECT_EQ(read_envelope(*busy).error(), (AppError{"STORE_BUSY", "订单正在处理，请稍后刷新"}));

  double_->route("*", "GET", "/api/v1/client/gone", {json::object{{"close_before_headers", true}}});
  auto gone = get_json(service, "client/gone", false);
  // When the second attempt brings no reply at all, there is nothing to hand back, and the
  // transport error is returned.
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "NETWORK_REQUEST");
}

TEST_F(Requests, AFailedForcedResolutionReplacesTheFailedAttempt) {
  // Drops the probes from SetUp. After the 503 the forced resolution looks for another origin,
  // finds none that works, and its error is returned in place of the 503 reply.
  double_->reset();
  double_->health(kPrimaryHost);  // the only working origin
  double_->route(kPrimaryHost, "GET", "/api/v1/client/plans",
                 {json::object{{"status", 503}, {"json", json::object{}}}});
  auto service = world->account();
  auto reply = get_json(service, "client/plans", false);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, "NETWORK_UNAVAILABLE");
}

TEST_F(Requests, EnvelopeSizeLimitsOnTheWire) {
  struct Case {
    const char* name;
    std::int64_t count;
    const char* length;
    bool too_large;
  };
  const Case cases[] = {
      {"announced 4,194,304", 4'194'304, "auto", false},
      {"announced 4,194,305", 4'194'305, "auto", true},
      {"unannounced 4,194,304", 4'194'304, "none", false},
      {"unannounced 4,194,305", 4'194'305, "none", true},
  };
  auto service = world->account();
  for (const auto& c : cases) {
    // "auto" announces the length in the headers and "none" leaves it out, so the limit is tested
    // both when the size is known beforehand and when it shows during reading.
    double_->route(kPrimaryHost, "GET", "/api/v1/client/big",
                   {json::object{{"fill", json::object{{"byte", " "}, {"count", c.count}}},
                                 {"length", c.length}}});
    auto reply = get_json(service, "client/big", false);
    // The size does not concern get_json, which succeeds even for the oversized body. The limit
    // applies in read_envelope.
    ASSERT_TRUE(reply.has_value()) << c.name;
    auto read = read_envelope(*reply);
    ASSERT_FALSE(read.has_value()) << c.name;
    // A body of spaces is read and then fails as JSON; one over the limit is
    // refused for its size.
    EXPECT_EQ(read.error().message, c.too_large ? "服务器响应过大" : "服务器响应异常，请稍后重试")
        << c.name;
  }
}

TEST_F(Requests, ASilentServerTimesOut) {
  // Set before account() is called, so that the service is made with the short limit. It keeps the
  // test from waiting out the silent server.
  world->client_options().total_timeout = std::chrono::milliseconds(800);
  double_->route("*", "GET", "/api/v1/client/slow", {json::object{{"silent", 5}}});
  auto service = world->account();
  auto reply = get_json(service, "client/slow", false);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            (AppError{"NETWORK_TIMEOUT", "连接服务超时，请检查网络后重试（NETWORK_TIMEOUT）"}));
}

TEST_F(Requests, TheFirstAuthorizedCallRefreshesAndTheTokenRotates) {
  auto service = signed_in_service();
  // A copy, because the refresh below replaces the token in the service.
  const auto old_refresh = service.refresh_token;
  double_->route("*", "GET", "/api/v1/user/subscription",
                 {json::object{{"bearer", true}, {"json", json::object{{"data", json::object{{"status", "active"}}}}}}});
  auto data = authorized_get(service, "user/subscription");
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(data->at("status"), "active");

  auto log = double_->log();
  std::vector<std::string> order;
  for (auto& r : log) order.push_back(std::string(r.at("target").as_string()));
  auto refresh_at = std::find(order.begin(), order.end(), "/api/v1/auth/refresh");
  auto get_at = std::find(order.begin(), order.end(), "/api/v1/user/subscription");
  ASSERT_NE(refresh_at, order.end());
  EXPECT_LT(refresh_at, get_at) << "refreshed before the request";

  auto refresh = api_requests("/api/v1/auth/refresh").at(0);
  // Compared as parsed JSON, so the order of the two keys does not matter here.
  EXPECT_EQ(json::parse(refresh.at("body").as_string()),
            (json::object{{"refresh_token", old_refresh}, {"device_id", service.device_id}}));
  EXPECT_EQ(ServiceDouble::header_of(refresh, "Authorization"), "") << "no bearer on a refresh";
  EXPECT_NE(service.refresh_token, old_refresh);
  // The new refresh token has to reach the store as well. With the old one left there, the next
  // start would present a token that has already been used.
  EXPECT_EQ(world->store.secret(kCredentialService, kCredentialUser),
            R"({"refresh_token":")" + service.refresh_token + R"(","device_id":")" +
                service.device_id + R"("})");
  EXPECT_EQ(ServiceDouble::header_of(api_requests("/api/v1/user/subscription").at(0), "Authorization"),
            "Bearer " + service.access_token);

  // While the token is fresh, no further refresh.
  ASSERT_TRUE(authorized_get(service, "user/subscription").has_value());
  // Still one refresh after two calls: the access token from the first is used again.
  EXPECT_EQ(api_requests("/api/v1/auth/refresh").size(), 1u);
}

TEST_F(Requests, ARefusedTokenIsRefreshedOnceAndTheRequestRepeatedOnce) {
  auto service = signed_in_service();
  ASSERT_TRUE(refresh_tokens(service).has_value());
  double_->route("*", "GET", "/api/v1/user/profile",
                 {json::object{{"bearer", true}, {"json", json::object{{"data", "me"}}}}});
  // The double stops accepting the access token while the client still takes it for fresh. The
  // client therefore sends it, gets a 401 and refreshes because of that reply.
  double_->control("POST", "/tokens/expire_access");
  auto data = authorized_get(service, "user/profile");
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(*data, "me");
  // One refresh from the explicit call at the top and one after the 401; the profile was asked for
  // before and after it.
  EXPECT_EQ(api_requests("/api/v1/auth/refresh").size(), 2u);
  EXPECT_EQ(api_requests("/api/v1/user/profile").size(), 2u);

  // A second 401 comes back as the final reply: one refresh, one repeat.
  double_->clear_log();
  double_->route("*", "GET", "/api/v1/user/profile",
                 {json::object{{"status", 401}, {"json", json::object{{"code", "AUTH_TOKEN_EXPIRED"}}}}});
  // authorized_request hands back the raw reply, so the final 401 can be seen as a status.
  // authorized_get would turn it into an error.
  auto again = authorized_request(service, "user/profile");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(api_requests("/api/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(api_requests("/api/v1/user/profile").size(), 2u);
}

TEST_F(Requests, A401WithoutAnAuthCodeIsNotRefreshed) {
  auto service = signed_in_service();
  ASSERT_TRUE(refresh_tokens(service).has_value());
  // Removes the refresh made just above from the log, otherwise the check that none was sent could
  // not hold.
  double_->clear_log();
  double_->route("*", "GET", "/api/v1/user/profile",
                 {json::object{{"status", 401}, {"json", json::object{}}}});
  auto result = authorized_get(service, "user/profile");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (AppError{"SERVER_ERROR", "登录已失效，请重新登录"}));
  EXPECT_TRUE(api_requests("/api/v1/auth/refresh").empty());
}

TEST_F(Requests, PostsRefreshFirstAndAreNeverRepeated) {
  auto service = signed_in_service();
  double_->route("*", "POST", "/api/v1/store/orders",
                 {json::object{{"status", 401}, {"json", json::object{{"code", "AUTH_TOKEN_EXPIRED"}}}}});
  auto result = authorized_post(service, "store/orders", json::object{{"plan", 3}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "AUTH_TOKEN_EXPIRED");
  // This refresh happens because the service has no access token yet. The 401 that follows has a
  // code that makes a GET refresh and repeat, but a POST may already have had its effect, such as
  // placing the order, so it is sent once and its error returned.
  EXPECT_EQ(api_requests("/api/v1/auth/refresh").size(), 1u) << "refreshed first, not after";
  auto posts = api_requests("/api/v1/store/orders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].at("body"), R"({"plan":3})");
  EXPECT_EQ(ServiceDouble::header_of(posts[0], "Content-Type"), "application/json");
  EXPECT_EQ(ServiceDouble::header_of(posts[0], "Authorization"), "Bearer " + service.access_token);
}

TEST_F(Requests, RefreshFailures) {
  // A reused refresh token is of the auth class: signed out, entry deleted.
  {
    auto service = signed_in_service();
    const auto stale = service.refresh_token;
    ASSERT_TRUE(refresh_tokens(service).has_value());
    // The refresh above exchanged this token for a new one. Putting the old one back makes the
    // client present a token the double has already seen used.
    service.refresh_token = stale;
    auto result = refresh_tokens(service);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (AppError{"AUTH_REFRESH_REUSED", "登录已失效，请重新登录"}));
    EXPECT_TRUE(service.refresh_token.empty());
    EXPECT_TRUE(service.access_token.empty());
    EXPECT_FALSE(world->store.secret(kCredentialService, kCredentialUser).has_value());
  }
  // The same, when the entry cannot be deleted: the clearing's error.
  {
    // Resetting drops the routes, so the probe is set up again, and signed_in_service then issues
    // a new token and adds the refresh and logout routes.
    double_->reset();
    double_->health(kPrimaryHost);
    auto service = signed_in_service();
    service.refresh_token = "unknown";
    world->store.state().next_remove.push_back(CredentialOutcome::failure);
    auto result = refresh_tokens(service);
    EXPECT_EQ(result.error(), (AppError{"LOCAL_ERROR", "无法清除系统登录记录，请解锁凭据库后重试"}));
    // The tokens in memory are cleared even though the store kept its entry.
    EXPECT_TRUE(service.refresh_token.empty());
  }
  // Outside the auth class (503 without a code): the login stays.
  {
    double_->reset();
    double_->health(kPrimaryHost);
    auto service = signed_in_service();
    double_->route("*", "POST", "/api/v1/auth/refresh",
                   {json::object{{"status", 503}, {"json", json::object{}}}});
    // Held for comparison: a failure that says nothing about the token itself must leave the same
    // token in place, so that a later refresh can still succeed.
    const auto held = service.refresh_token;
    auto result = refresh_tokens(service);
    EXPECT_EQ(result.error(), (AppError{"SERVER_ERROR", "服务暂时不可用，请稍后重试"}));
    EXPECT_EQ(service.refresh_token, held);
    EXPECT_TRUE(world->store.secret(kCredentialService, kCredentialUser).has_value());
  }
  // A token reply with a repeated key: incomplete, the login stays.
  {
    double_->reset();
    double_->health(kPrimaryHost);
    auto service = signed_in_service();
    double_->route("*", "POST", "/api/v1/auth/refresh",
                   {json::object{{"body", R"({"data":{"access_token":"a","refresh_token":"r",)"
                                          R"("refresh_token":"s","expires_in":60}})"}}});
    const auto held = service.refresh_token;
    auto result = refresh_tokens(service);
    // The reply is refused as a whole: neither "r" nor "s" is taken, and the token held before
    // stays.
    EXPECT_EQ(result.error(), (AppError{"LOCAL_ERROR", "登录响应不完整"}));
    EXPECT_EQ(service.refresh_token, held);
  }
  // A network failure: mapped, the login stays.
  {
    double_->reset();
    double_->health(kPrimaryHost);
    auto service = signed_in_service();
    double_->route("*", "POST", "/api/v1/auth/refresh", {json::object{{"close_before_headers", true}}});
    auto result = refresh_tokens(service);
    EXPECT_EQ(result.error().code, "NETWORK_REQUEST");
    EXPECT_FALSE(service.refresh_token.empty());
  }
}

TEST_F(Requests, AFailedSaveLogsTheNewSessionOutAndSignsOut) {
  auto service = signed_in_service();
  // Queued after signed_in_service has stored the login, so it hits the save that follows the
  // refresh and not the setup.
  world->store.state().next_write.push_back(CredentialOutcome::failure);
  auto result = refresh_tokens(service);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (AppError{"LOCAL_ERROR", "无法安全保存登录，请解锁系统凭据库后重新登录"}));
  EXPECT_TRUE(service.refresh_token.empty());
  EXPECT_TRUE(service.access_token.empty());
  // The refresh has used up the old token and the new one could not be saved, so an entry left
  // behind would name a token that no longer works.
  EXPECT_FALSE(world->store.secret(kCredentialService, kCredentialUser).has_value())
      << "the entry is deleted";

  auto logouts = api_requests("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  auto body = json::parse(logouts[0].at("body").as_string());
  // The logout carries the refresh token the failed save was given.
  auto tokens = double_->control("GET", "/tokens").at("refresh").as_object();
  // Checked first because at() throws on a missing key. A token the double does not know would
  // mean that the logout named the wrong session.
  ASSERT_TRUE(tokens.contains(body.at("refresh_token").as_string()));
  EXPECT_TRUE(tokens.at(body.at("refresh_token").as_string()).at("revoked").as_bool());
  // The logout names its session by the refresh token in the body; the device id goes along, but
  // no bearer token does.
  EXPECT_EQ(ServiceDouble::header_of(logouts[0], "X-Device-ID"), service.device_id);
  EXPECT_EQ(ServiceDouble::header_of(logouts[0], "Authorization"), "");
}

}  // namespace
}  // namespace vellmora::service
