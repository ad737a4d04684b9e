// The service double's own state machines (browser sign-in, token rotation,
// response queues), so that the tests built on them can trust them.

#include <gtest/gtest.h>

#include "doubles/service/service_double.hpp"

namespace vellmora {
namespace {

namespace json = boost::json;
using testing::ServiceDouble;

// Sends requests to the service double through the client its own factory builds, and checks the
// statuses and JSON that come back. A test registers routes on double_, sends requests with
// call(), and may step in through the double's control interface. double_ is static and outlives a
// single test, so SetUp resets it and each test registers the routes it needs. Order matters
// within a test: sign-in yields the tokens the refresh calls spend, and queued responses are used
// up one request at a time.
class DoubleTest : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override { double_->reset(); }

  // A null body sends neither a body nor a Content-Type. An empty reply becomes JSON null, because
  // json::parse throws on empty text. A transport failure is recorded with EXPECT and returned as
  // status 0, since ASSERT cannot be used in a function that returns a value.
  static std::pair<int, json::value> call(const std::string& method, const std::string& path,
                                          const json::value& body = nullptr) {
    http::Request request;
    request.method = method;
    request.url = "https://api1.vellmora.test" + path;
    if (!body.is_null()) {
      request.body = json::serialize(body);
      request.headers = {{"Content-Type", "application/json"}};
    }
    auto outcome = double_->factory()()->send(request);
    EXPECT_TRUE(outcome.has_value()) << path;
    if (!outcome) return {0, nullptr};
    return {outcome->status, outcome->body.empty() ? json::value() : json::parse(outcome->body)};
  }

};

TEST_F(DoubleTest, BrowserSignInRunsFromStartToCompletion) {
  for (const char* step : {"start", "poll", "cancel"}) {
    double_->route("*", "POST", std::string("/api/v1/auth/browser/") + step,
                   {json::object{{"handler", std::string("browser_") + step}}});
  }
  auto [status, started] = call("POST", "/api/v1/auth/browser/start",
                                json::object{{"secret", "s"}, {"device", json::object{{"device_id", "d"}}}});
  ASSERT_EQ(status, 200);
  std::string id(started.at("data").at("request_id").as_string());
  EXPECT_EQ(id.size(), 26u);

  auto poll = [&](const char* secret) {
    return call("POST", "/api/v1/auth/browser/poll",
                json::object{{"request_id", id}, {"secret", secret}});
  };
  EXPECT_EQ(poll("s").second.at("data").at("phase"), "pending");
  // A wrong secret gets 400 without ending the sign-in: the later poll with the right secret still
  // completes.
  EXPECT_EQ(poll("wrong").first, 400);
  auto done = double_->control("POST", "/browser/complete", json::object{{"request_id", id}});
  auto [done_status, completed] = poll("s");
  EXPECT_EQ(done_status, 200);
  EXPECT_EQ(completed.at("data").at("phase"), "complete");
  EXPECT_EQ(completed.at("data").at("tokens"), done.at("tokens"));

  // Tokens issued that way rotate like any others.
  double_->route("*", "POST", "/api/v1/auth/refresh", {json::object{{"handler", "auth_refresh"}}});
  auto refresh = done.at("tokens").at("refresh_token");
  auto first = call("POST", "/api/v1/auth/refresh",
                    json::object{{"refresh_token", refresh}, {"device_id", "d"}});
  EXPECT_EQ(first.first, 200);
  // The first refresh spent this token, so the same request that just returned 200 now gets 401.
  auto reused = call("POST", "/api/v1/auth/refresh",
                     json::object{{"refresh_token", refresh}, {"device_id", "d"}});
  EXPECT_EQ(reused.first, 401);
  EXPECT_EQ(reused.second.at("code"), "AUTH_REFRESH_REUSED");
  // Uses the successor token from the first refresh, so that the device, "x" instead of "d", is
  // what differs.
  auto other_device = call("POST", "/api/v1/auth/refresh",
                           json::object{{"refresh_token", first.second.at("data").at("refresh_token")},
                                        {"device_id", "x"}});
  EXPECT_EQ(other_device.second.at("code"), "AUTH_DEVICE_MISMATCH");
}

TEST_F(DoubleTest, ResponsesAreUsedInTurnAndTheLastRepeats) {
  double_->route("*", "GET", "/q",
                 {json::object{{"json", 1}}, json::object{{"json", 2}}, json::object{{"json", 3}}});
  std::vector<json::value> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(call("GET", "/q").second);
  EXPECT_EQ(seen, (std::vector<json::value>{1, 2, 3, 3, 3}));
  // A route with a query in its path matches only that query.
  double_->route("*", "GET", "/c?format=mihomo", {json::object{{"json", "with"}}});
  double_->route("*", "GET", "/c", {json::object{{"json", "without"}}});
  EXPECT_EQ(call("GET", "/c?format=mihomo").second, "with");
  EXPECT_EQ(call("GET", "/c?other=1").second, "without");
}

}  // namespace
}  // namespace vellmora
