#include "base/app_error.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace vellmora {
namespace {

struct ApiCase {
  const char* name;
  std::uint16_t status;
  const char* reply;
  const char* code;
  const char* message;
};

TEST(AppError, MapsServiceReplies) {
  const ApiCase cases[] = {
      {"known code ignores status", 503, R"({"code":"AUTH_BROWSER_BUSY"})", "AUTH_BROWSER_BUSY",
       "授权服务繁忙，请稍后重试"},
      {"auth code without row uses status", 401, R"({"code":"AUTH_TOKEN_EXPIRED","message":"x"})",
       "AUTH_TOKEN_EXPIRED", "登录已失效，请重新登录"},
      {"empty object at 401", 401, "{}", "SERVER_ERROR", "登录已失效，请重新登录"},
      {"numeric code at 404", 404, R"({"code":7})", "SERVER_ERROR",
       "服务正在准备中，请稍后重试或前往官网操作"},
      {"unknown code kept", 400, R"({"code":"NEW_THING"})", "NEW_THING", "服务暂时不可用，请稍后重试"},
      {"rate limited at 429", 429, R"({"code":"RATE_LIMITED"})", "RATE_LIMITED",
       "操作过于频繁，请稍后重试"},
      {"rate limited at 400", 400, R"({"code":"RATE_LIMITED"})", "RATE_LIMITED",
       "操作过于频繁，请稍后重试"},
      {"lower case is unknown", 500, R"({"code":"rate_limited"})", "rate_limited",
       "服务暂时不可用，请稍后重试"},
      {"empty code kept", 404, R"({"code":""})", "", "服务正在准备中，请稍后重试或前往官网操作"},
      {"not an object", 500, "[1]", "SERVER_ERROR", "服务暂时不可用，请稍后重试"},
  };
  for (const auto& c : cases) {
    const AppError error = map_api_error_code(c.status, boost::json::parse(c.reply));
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
}

TEST(AppError, ClassifiesAuthCodesExactly) {
  for (const char* code :
       {"AUTH_REQUIRED", "DEVICE_REVOKED", "ACCOUNT_BANNED", "AUTH_TOKEN_EXPIRED",
        "AUTH_TOKEN_INVALID", "AUTH_REFRESH_REUSED", "AUTH_REFRESH_EXPIRED",
        "AUTH_DEVICE_MISMATCH", "AUTH_UNAUTHENTICATED", "DEVICE_NOT_REGISTERED"}) {
    EXPECT_TRUE(classify_auth_error({code, ""})) << code;
  }
  for (const char* code : {"SERVER_ERROR", "NETWORK_TIMEOUT", "LOCAL_ERROR", "auth_required", ""}) {
    EXPECT_FALSE(classify_auth_error({code, ""})) << code;
  }
}

TEST(AppError, NetworkFailuresCheckDenialAcrossTheWholeChainFirst) {
  using Kind = TransportFailure::Kind;
  const struct {
    const char* name;
    std::vector<Kind> chain;
    const char* code;
  } cases[] = {
      {"denied beneath a connect failure", {Kind::connect, Kind::permission_denied}, "NETWORK_DENIED"},
      {"timeout", {Kind::timeout}, "NETWORK_TIMEOUT"},
      {"timeout beneath other", {Kind::other, Kind::timeout}, "NETWORK_TIMEOUT"},
      {"refused connection", {Kind::connect}, "NETWORK_CONNECT"},
      {"closed after connecting", {Kind::other}, "NETWORK_REQUEST"},
      {"no cause at all", {}, "NETWORK_REQUEST"},
  };
  for (const auto& c : cases) {
    TransportFailure failure;
    for (Kind kind : c.chain) failure.causes.push_back({kind, ""});
    const AppError error = map_network_error(failure);
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_TRUE(error.message.ends_with(std::string("（") + c.code + "）")) << c.name;
  }
}

TEST(AppError, LocalErrors) {
  EXPECT_EQ(make_local_error("无法定位内核"), (AppError{"LOCAL_ERROR", "无法定位内核"}));
  EXPECT_EQ(local_error_from_string("x"), (AppError{"LOCAL_ERROR", "x"}));
}

}  // namespace
}  // namespace vellmora
