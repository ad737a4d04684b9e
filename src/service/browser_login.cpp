/*
 * Signs a user in through the web browser, as an attempt kept apart from the account service.
 * check_login_allowed copies what the attempt needs into a PendingLogin, start_browser_login
 * obtains its request id and deadline, and poll_browser_login asks until the outcome is pending no
 * longer. Tokens are handed back to the caller as JSON and are not stored here. Start has to
 * succeed before the login URL, a poll or a cancel makes sense, because these use the request id.
 * Cancelling and revoking are best effort and report nothing.
 */
#include "service/browser_login.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "records/strict_reader.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;

constexpr std::string_view kStoreUnavailable = "系统凭据库不可用，请解锁钥匙串或密钥环后重试";
constexpr std::string_view kAlreadySignedIn = "请先退出当前账号";
constexpr std::string_view kBrowserLoginUnsupported = "账户服务尚未支持浏览器登录，请稍后再试";
constexpr std::string_view kReplyIncomplete = "授权响应不完整，请重新登录";
constexpr std::string_view kAttemptExpired = "浏览器授权已过期，请重新登录";
// Digits and capitals without I, L, O and U, 32 characters in all. Lowercase letters do not match
// either.
constexpr std::string_view kRequestIdAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Carries no device or authorization header. An attempt identifies itself through the request id
// and secret in the body.
http::Request json_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = kBrowserRequestTimeout;
  request.body_limit = kEnvelopeLimit;
  return request;
}

// Joins two random version 4 UUIDs. Each has 122 random bits, the rest being fixed version and
// variant bits, so the secret holds 244.
std::string new_secret() {
  return format_uuid_simple(random_uuid_v4()) + format_uuid_simple(random_uuid_v4());
}

// The poll reply's tokens read strictly from the reply's text: the parsed
// document no longer shows a key given twice, and a login must not be
// saved from a reply that names two refresh tokens.
struct StrictTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};
struct StrictPollData {
  StrictTokens tokens;
};
struct StrictPollReply {
  StrictPollData data;
};
const std::array kTokenFields{
    records::FieldDesc{"access_token", records::Presence::required, &records::kTextValue,
                       records::member_of<&StrictTokens::access_token>},
    records::FieldDesc{"refresh_token", records::Presence::required, &records::kTextValue,
                       records::member_of<&StrictTokens::refresh_token>},
    records::FieldDesc{"expires_in", records::Presence::required, &records::kU64Value,
                       records::member_of<&StrictTokens::expires_in>},
};
const records::RecordDesc kTokens{"tokens", kTokenFields, records::ExtraKeys::skip};
const records::ValueDesc kTokensValue{records::ValueKind::record, &kTokens};
const std::array kPollDataFields{
    records::FieldDesc{"tokens", records::Presence::required, &kTokensValue,
                       records::member_of<&StrictPollData::tokens>},
};
// "phase" sits beside "tokens" in this object and is skipped here. poll_browser_login has already
// read it from the parsed value.
const records::RecordDesc kPollData{"poll data", kPollDataFields, records::ExtraKeys::skip};
const records::ValueDesc kPollDataValue{records::ValueKind::record, &kPollData};
const std::array kPollReplyFields{
    records::FieldDesc{"data", records::Presence::required, &kPollDataValue,
                       records::member_of<&StrictPollReply::data>},
};
const records::RecordDesc kPollReply{"poll reply", kPollReplyFields, records::ExtraKeys::skip};

// Pending is expressed by a default PollOutcome instead, so a failure has to set its kind
// explicitly.
PollOutcome failed(AppError error) {
  PollOutcome outcome;
  outcome.kind = PollOutcome::Kind::failed;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

// The store is checked before anything is sent, since tokens won in the browser could not be saved
// without it. The request id stays empty and the deadline provisional until start_browser_login
// fills in both from the reply.
Result<PendingLogin> check_login_allowed(const AccountService& service) {
  if (!service.login_entry) return std::unexpected(make_local_error(kStoreUnavailable));
  if (!service.refresh_token.empty()) return std::unexpected(make_local_error(kAlreadySignedIn));
  return PendingLogin{
      .entry_cache = service.entry_cache,
      .api_origin = service.api_origin,
      .device_id = service.device_id,
      .request_id = {},
      .secret = new_secret(),
      .deadline = service.clock().steady_now() + kBrowserAttemptLifetime,
      .http_client = service.http_client,
      .registration = false,
      .env = service.env.entries,
  };
}

// The body built here suits the poll and cancel steps. For "start" the request id is still empty,
// and start_browser_login replaces the body.
http::Request browser_login_request(const PendingLogin& attempt, std::string_view step) {
  return json_post(attempt.api_origin + "/api/v1/auth/browser/" + std::string(step),
                   json::serialize(json::object{{"request_id", attempt.request_id},
                                                {"secret", attempt.secret}}));
}

std::string browser_start_body(const PendingLogin& attempt) {
  return json::serialize(json::object{
      {"secret", attempt.secret},
      {"device", json::object{{"device_id", attempt.device_id},
                              {"name", kBrowserDeviceName},
                              {"platform", kPlatform},
                              {"architecture", kArchitecture},
                              {"app_version", kClientVersion}}},
  });
}

// The id follows '#', and browsers do not send a fragment to the server, so the page itself has to
// read it. It needs no escaping because valid_browser_request_id admits only digits and capitals.
// The secret stays out of the URL.
std::string registration_login_url(const PendingLogin& attempt) {
  std::string url = attempt.api_origin + "/desktop/login#request_id=" + attempt.request_id;
  if (attempt.registration) url += "&flow=register";
  return url;
}

// An empty result means the browser was opened. The system's own error text is dropped in favour
// of one fixed message.
std::optional<std::string> map_browser_open_error(const std::expected<void, std::string>& outcome) {
  if (outcome) return std::nullopt;
  return std::string(kBrowserOpenFailed);
}

bool valid_browser_request_id(std::string_view id) {
  return id.size() == kBrowserRequestIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return kRequestIdAlphabet.find(c) != std::string_view::npos;
         });
}

// A failure can leave api_origin already updated, but the request id and deadline change only
// after a reply with a valid id.
Result<void> start_browser_login(PendingLogin& attempt) {
  auto origin = resolve_entry(attempt.api_origin, attempt.entry_cache, false, attempt.env);
  if (!origin) return std::unexpected(std::move(origin.error()));
  attempt.api_origin = std::move(*origin);

  http::Request request = browser_login_request(attempt, "start");
  request.body = browser_start_body(attempt);
  auto outcome = attempt.http_client.send(request);
  if (!outcome) return std::unexpected(map_network_error(outcome.error()));
  // Tested before the envelope is read, so a service without this route gets its own message and
  // not a general parsing or status error.
  if (outcome->status == 404) return std::unexpected(make_local_error(kBrowserLoginUnsupported));
  auto data = read_envelope(*outcome);
  if (!data) return std::unexpected(std::move(data.error()));

  const auto* object = data->if_object();
  const json::value* id = object != nullptr ? object->if_contains("request_id") : nullptr;
  if (id == nullptr || !id->is_string() || !valid_browser_request_id(id->get_string())) {
    return std::unexpected(make_local_error(kReplyIncomplete));
  }
  attempt.request_id = std::string(id->get_string());
  // A lifetime that is missing, negative or not an integer stays 0. The deadline is then the
  // current moment, and the first poll reports the attempt as expired.
  std::uint64_t expires_in = 0;
  if (const json::value* value = object->if_contains("expires_in")) {
    if (value->is_uint64()) {
      expires_in = value->get_uint64();
    } else if (value->is_int64() && value->get_int64() >= 0) {
      expires_in = static_cast<std::uint64_t>(value->get_int64());
    }
  }
  // The service can shorten the attempt but not extend it beyond kBrowserAttemptLifetime. The cap
  // also keeps a huge value from overflowing the time point.
  const auto lifetime = std::min<std::uint64_t>(expires_in, kBrowserAttemptLifetime.count());
  attempt.deadline = attempt.clock().steady_now() + std::chrono::seconds(lifetime);
  return {};
}

PollOutcome poll_browser_login(const PendingLogin& attempt) {
  // Less than one second left counts as expired and sends nothing: 999 ms fails, while exactly 1 s
  // still polls.
  if (attempt.deadline - attempt.clock().steady_now() < std::chrono::seconds(1)) {
    return failed(make_local_error(kAttemptExpired));
  }
  auto outcome = attempt.http_client.send(browser_login_request(attempt, "poll"));
  if (!outcome) return failed(map_network_error(outcome.error()));
  auto data = read_envelope(*outcome);
  if (!is_2xx(outcome->status)) {
    // A busy service is treated as still pending, so the caller can poll again. Other error
    // statuses end the attempt.
    if (!data && outcome->status == 503 && data.error().code == "AUTH_BROWSER_BUSY") return {};
    return failed(data ? map_api_error_code(outcome->status, json::object{}) : std::move(data.error()));
  }
  // A 2xx reply with an unusable envelope gets the message about an incomplete authorization,
  // which tells the user to sign in again, in place of read_envelope's general one.
  if (!data) return failed(make_local_error(kReplyIncomplete));
  const auto* object = data->if_object();
  const json::value* phase = object != nullptr ? object->if_contains("phase") : nullptr;
  if (phase != nullptr && phase->is_string()) {
    if (phase->get_string() == "pending") return {};
    // Without a "tokens" object a complete phase falls through to the incomplete-reply error, as
    // an unknown phase does.
    if (phase->get_string() == "complete") {
      const json::value* tokens = object->if_contains("tokens");
      if (tokens != nullptr && tokens->is_object()) {
        PollOutcome complete;
        complete.kind = PollOutcome::Kind::tokens;
        complete.tokens = *tokens;
        // A reply that repeats a token key is saved as undecodable, which
        // save_login reports with its own message.
        if (!records::read_record<StrictPollReply>(outcome->body, kPollReply)) {
          complete.well_formed = false;
        }
        // The tokens stay in the outcome even when well_formed is false, so the caller must look
        // at the flag as well as the kind.
        return complete;
      }
    }
  }
  return failed(make_local_error(kReplyIncomplete));
}

void cancel_browser_request(const PendingLogin& attempt) {
  (void)attempt.http_client.send(browser_login_request(attempt, "cancel"));
}

// The shared pointer moves into the task and keeps the attempt alive after the caller lets go of
// it. The caller does not wait for the request. Since the task reads the attempt concurrently,
// other holders must not modify it afterwards.
void spawn_cancel_browser_request(std::shared_ptr<PendingLogin> attempt) {
  if (!attempt) return;
  spawn("login-cancel", [attempt = std::move(attempt)] { cancel_browser_request(*attempt); }).detach();
}

// Ends a session at the service by its refresh token alone. If that is absent or not text, there
// is nothing to name and no request is sent.
void revoke_browser_tokens(const PendingLogin& attempt, const json::value& tokens) {
  const auto* object = tokens.if_object();
  const json::value* refresh = object != nullptr ? object->if_contains("refresh_token") : nullptr;
  if (refresh == nullptr || !refresh->is_string()) return;
  http::Request request;
  request.method = "POST";
  request.url = attempt.api_origin + "/api/v1/auth/logout";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::serialize(json::object{{"refresh_token", refresh->get_string()}});
  request.timeout = kBrowserRequestTimeout;
  (void)attempt.http_client.send(request);
}

// The steady clock has no calendar meaning, so the remaining whole seconds are added to the
// current Unix time. With 90.7 s left at 1000 the result is 1090; a deadline already past gives
// 1000, since the negative remainder is raised to 0.
std::uint64_t browser_expires_at(const PendingLogin& attempt) {
  const auto left = attempt.deadline - attempt.clock().steady_now();
  const auto seconds = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(left).count(), 0);
  return unix_now(attempt.clock()) + static_cast<std::uint64_t>(seconds);
}

// An error state carries no expiry, because there is no longer an attempt to count down.
BrowserLoginState browser_login_error_state(bool registration, std::string message) {
  return BrowserLoginState{
      .registration = registration,
      .phase = std::string(kPhaseError),
      .expires_at = std::nullopt,
      .error = std::move(message),
  };
}

}  // namespace vellmora::service
