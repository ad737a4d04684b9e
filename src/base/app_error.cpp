/*
 * Turns failures into an AppError, a code for the program and a sentence for the user. Service
 * replies are looked up by code in a table and fall back on the HTTP status, transport failures
 * are ranked by the kinds found among their causes, and local steps bring their own sentence.
 * classify_auth_error reads only the code of the result, so rewording a sentence cannot change its
 * answer.
 */
#include "base/app_error.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vellmora {
namespace {

constexpr std::string_view kRelogin = "登录已失效，请重新登录";
constexpr std::string_view kStatus404 = "服务正在准备中，请稍后重试或前往官网操作";
constexpr std::string_view kStatusOther = "服务暂时不可用，请稍后重试";

constexpr std::string_view kNetworkDenied =
    "系统阻止了账户连接，请允许维尔莫拉访问网络（NETWORK_DENIED）";
constexpr std::string_view kNetworkTimeout = "连接服务超时，请检查网络后重试（NETWORK_TIMEOUT）";
constexpr std::string_view kNetworkConnect =
    "无法连接账户服务，请检查网络或防火墙设置（NETWORK_CONNECT）";
constexpr std::string_view kNetworkRequest = "账户请求未完成，请重新发起登录（NETWORK_REQUEST）";

struct KnownCode {
  std::string_view code;
  std::string_view message;
};

// Searched from front to back, so the order of rows has no effect. Keep the size equal to the
// number of rows: a spare element would have an empty code, match a reply whose code is "" and
// give the user an empty sentence.
constexpr std::array<KnownCode, 26> kKnownCodes{{
    {"ACCOUNT_BANNED", "账号已停用，请联系客服"},
    {"AUTH_BROWSER_BUSY", "授权服务繁忙，请稍后重试"},
    {"AUTH_BROWSER_CANCELLED", "已在浏览器取消授权，请重新登录"},
    {"AUTH_BROWSER_EXPIRED", "浏览器授权已过期，请重新登录"},
    {"AUTH_BROWSER_INVALID", "授权请求无效，请重新登录"},
    {"AUTH_DEVICE_MISMATCH", kRelogin},
    {"AUTH_INVALID_CREDENTIALS", "邮箱或密码不正确"},
    {"AUTH_REFRESH_EXPIRED", kRelogin},
    {"AUTH_REFRESH_REUSED", kRelogin},
    {"AUTH_UNAUTHENTICATED", kRelogin},
    {"DEVICE_LIMIT_REACHED", "已达到设备数量上限，请在账户中心解绑旧设备"},
    {"INVITE_BUSY", "邀请码正在生成，请稍后刷新查看"},
    {"INVITE_INVALID_PAGE", "页码无效，请刷新后重试"},
    {"INVITE_LIMIT_REACHED", "已达到可用邀请码数量上限，请使用已有邀请码"},
    {"INVITE_REGISTRATION_CLOSED", "网站暂未开放注册，请稍后再邀请"},
    {"RATE_LIMITED", "操作过于频繁，请稍后重试"},
    {"STORE_BUSY", "订单正在处理，请稍后刷新"},
    {"STORE_INVALID_INPUT", "请选择有效套餐、周期和订单"},
    {"STORE_ORDER_CHANGED", "订单状态已变化，请刷新"},
    {"STORE_ORDER_NOT_FOUND", "找不到订单，请刷新列表"},
    {"STORE_ORDER_REJECTED", "下单未完成，请检查周期、优惠码或换购规则"},
    {"STORE_PAYMENT_FAILED", "支付请求未完成，请刷新订单后重试"},
    {"STORE_PAYMENT_UNSUPPORTED", "此支付方式请在网站订单中心继续"},
    {"STORE_PENDING_ORDER", "请先支付或取消未完成订单"},
    {"STORE_PLAN_UNAVAILABLE", "套餐暂不可购买，请刷新列表"},
    {"SUBSCRIPTION_UNAVAILABLE", "套餐当前不可用，请检查流量和到期时间"},
}};

constexpr std::array<std::string_view, 10> kAuthCodes{
    "AUTH_REQUIRED",        "DEVICE_REVOKED",       "ACCOUNT_BANNED",       "AUTH_TOKEN_EXPIRED",
    "AUTH_TOKEN_INVALID",   "AUTH_REFRESH_REUSED",  "AUTH_REFRESH_EXPIRED", "AUTH_DEVICE_MISMATCH",
    "AUTH_UNAUTHENTICATED", "DEVICE_NOT_REGISTERED",
};

}  // namespace

AppError make_local_error(std::string_view message) {
  return AppError{std::string(kLocalErrorCode), std::string(message)};
}

AppError local_error_from_string(std::string message) {
  return AppError{std::string(kLocalErrorCode), std::move(message)};
}

AppError map_api_error_code(std::uint16_t status, const boost::json::value& reply) {
  // Kept when the reply is no object, has no "code" or holds one that is not a string.
  std::string code = "SERVER_ERROR";
  if (const auto* object = reply.if_object()) {
    if (const auto* member = object->if_contains("code")) {
      if (const auto* text = member->if_string()) code.assign(text->data(), text->size());
    }
  }
  // A known code decides the sentence whatever the status is.
  for (const auto& known : kKnownCodes) {
    if (known.code == code) return AppError{std::move(code), std::string(known.message)};
  }
  // An unlisted code is still passed on as received; only the sentence comes from the status. A
  // 401 without a code gives SERVER_ERROR with the sign-in sentence, and classify_auth_error
  // returns false for it.
  std::string_view message = status == 401   ? kRelogin
                             : status == 404 ? kStatus404
                                             : kStatusOther;
  return AppError{std::move(code), std::string(message)};
}

AppError map_network_error(const TransportFailure& failure) {
  using Kind = TransportFailure::Kind;
  // Looks through the whole chain, so the order of the checks below decides, not the position of a
  // cause: connect followed by timeout gives NETWORK_TIMEOUT. An empty chain ends as
  // NETWORK_REQUEST.
  const auto any_of_kind = [&](Kind kind) {
    return std::any_of(failure.causes.begin(), failure.causes.end(),
                       [kind](const auto& cause) { return cause.kind == kind; });
  };
  if (any_of_kind(Kind::permission_denied)) {
    return AppError{"NETWORK_DENIED", std::string(kNetworkDenied)};
  }
  if (any_of_kind(Kind::timeout)) return AppError{"NETWORK_TIMEOUT", std::string(kNetworkTimeout)};
  if (any_of_kind(Kind::connect)) return AppError{"NETWORK_CONNECT", std::string(kNetworkConnect)};
  return AppError{"NETWORK_REQUEST", std::string(kNetworkRequest)};
}

bool classify_auth_error(const AppError& error) {
  return std::find(kAuthCodes.begin(), kAuthCodes.end(), error.code) != kAuthCodes.end();
}

}  // namespace vellmora
