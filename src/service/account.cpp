/*
 * Keeps one device signed in to a JSON API and sends its requests. A GET or POST that needs
 * authorization passes through needs_refresh, and refresh_tokens trades the refresh token for new
 * tokens when the access token is missing or due. The reply goes through read_envelope, and
 * save_login puts the tokens into the AccountService once the credential store has accepted them.
 * After a restart only the refresh token comes back, through read_saved_login, so the first
 * authorized call starts with a refresh. Requests are built from api_origin, which api_base may
 * replace, so api_base has to run before a request is built.
 */
#include "service/account.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "base/file_read.hpp"
#include "base/app_config.hpp"
#include "base/app_data.hpp"
#include "base/utf.hpp"
#include "base/uuid.hpp"
#include "context/build_settings.hpp"
#include "records/readers.hpp"
#include "records/strict_reader.hpp"
#include "records/writers.hpp"

namespace vellmora::service {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kResponseTooLarge = "服务器响应过大";
constexpr std::string_view kResponseInvalid = "服务器响应异常，请稍后重试";
constexpr std::string_view kResponseNoData = "服务器响应缺少数据";
constexpr std::string_view kLoginIncomplete = "登录响应不完整";
constexpr std::string_view kLoginEncodeFailed = "无法保存登录";
constexpr std::string_view kLoginNotSecured = "无法安全保存登录，请解锁系统凭据库后重新登录";
constexpr std::string_view kAuthRequired = "请先登录账号";
constexpr std::string_view kCredentialsLocked =
    "登录记录暂时无法读取。点击“恢复登录”允许访问系统凭据库，或通过浏览器重新登录。";
constexpr std::string_view kSavedCorrupt = "登录记录损坏，请重新登录";
constexpr std::string_view kSavedOtherDevice = "设备登录记录不匹配，请重新登录";
constexpr std::string_view kClearFailed = "无法清除系统登录记录，请解锁凭据库后重试";

// Seconds taken off a token's stated lifetime, so that a refresh happens before the service stops
// accepting the token. Lifetimes at or below the margin become zero in save_login.
constexpr std::uint64_t kExpiryMargin = 30;
// Nesting the service's own data may use; deeper replies are refused rather
// than parsed with unbounded recursion.
constexpr std::size_t kMaxReplyDepth = 127;

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Content-Type is appended after the headers of api_request and so stands last. authorized_post
// relies on that position when it inserts its own header.
http::Request json_request(const AccountService& service, std::string_view method,
                           std::string_view path, const json::value& body) {
  http::Request request = api_request(service, method, path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::serialize(body);
  return request;
}

// A header value the service sent, as text, when it is printable ASCII.
std::optional<std::string_view> printable_header(const http::Response& response,
                                                 std::string_view name) {
  // Tab and 0x20 to 0x7e pass. Bytes from 0x80 up fail whether char is signed (negative, below
  // 0x20) or unsigned (not below 0x7f), so the check does not depend on the platform. An absent
  // header and an unprintable one give the same empty result.
  auto value = response.header(name);
  if (!value) return std::nullopt;
  const bool printable = std::all_of(value->begin(), value->end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
  if (!printable) return std::nullopt;
  return value;
}

// The token reply read strictly from the reply's text: a parsed document
// cannot show a key given twice any more, and a refresh reply must not pass
// with one (which of two access tokens would be meant?).
struct TokenReply {
  Tokens data;
};
const std::array kTokenFields{
    records::FieldDesc{"access_token", records::Presence::required, &records::kTextValue,
                       records::member_of<&Tokens::access_token>},
    records::FieldDesc{"refresh_token", records::Presence::required, &records::kTextValue,
                       records::member_of<&Tokens::refresh_token>},
    records::FieldDesc{"expires_in", records::Presence::required, &records::kU64Value,
                       records::member_of<&Tokens::expires_in>},
};
// Unknown keys are skipped here and in the outer record, so the service can add members beside
// these without breaking a refresh. Strictness applies to the three described fields.
const records::RecordDesc kTokens{"Tokens", kTokenFields, records::ExtraKeys::skip};
const records::ValueDesc kTokensValue{records::ValueKind::record, &kTokens};
const std::array kTokenReplyFields{
    records::FieldDesc{"data", records::Presence::required, &kTokensValue,
                       records::member_of<&TokenReply::data>},
};
const records::RecordDesc kTokenReply{"token reply", kTokenReplyFields, records::ExtraKeys::skip};

}  // namespace

// Only the verdict is kept. The tokens that get saved come from the parsed value, which
// decode_tokens reads, so both checks must accept a refresh reply.
bool token_reply_well_formed(std::string_view body) {
  return records::read_record<TokenReply>(body, kTokenReply).has_value();
}

// The factory and key are callables, run when account_service_new builds the service. The clock
// and the credential store are held as raw pointers, so they must outlive any service made from
// this environment.
ServiceEnvironment product_environment() {
  ServiceEnvironment env;
  env.entries.client_factory = [] { return http::build_http_client(); };
  env.entries.endpoints = {std::string(build_settings::primary_download_host),
                           std::string(build_settings::navigation_host),
                           std::string(build_settings::panel_host)};
  env.entries.public_key = [] { return entry_manifest_pubkey(); };
  env.entries.clock = &system_clock();
  env.credentials = &platform::secret_service_store();
  return env;
}

// An id file that is missing, not UTF-8 or not a UUID is replaced by a new id. The id is written
// on every call, even when unchanged, and a failed write ends construction, so no service is
// returned with an id that was not written. A new id also makes an earlier saved login unusable,
// because read_saved_login compares the two.
std::expected<AccountService, std::string> account_service_new(const fs::path& data_dir,
                                                               ServiceEnvironment env) {
  const fs::path device_file = data_dir / kDeviceIdFile;
  std::string device_id;
  if (auto text = read_file(device_file); text && is_valid_utf8(*text) && parse_uuid(*text)) {
    device_id = std::move(*text);
  } else {
    device_id = new_uuid_v4_string();
  }
  if (auto written = write_app_data(device_file, device_id); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto client = env.entries.client_factory();
  if (!client) return std::unexpected(std::string(http::kClientBuildFailed));

  // With an empty access token and an expiry of now, needs_refresh is true from the start, so the
  // first authorized call has to obtain a token.
  AccountService service{
      .api_origin = "https://" + env.entries.endpoints.primary_download_host,
      .http_client = std::move(*client),
      .entry_cache = load_entry_cache(data_dir, env.entries.public_key()),
      .device_id = std::move(device_id),
      .access_token = {},
      .access_token_expiry = env.entries.clock->steady_now(),
      .refresh_token = {},
      .login_entry = nullptr,
      .env = env,
  };
  // A store that cannot open the entry does not fail construction. login_entry stays null, and the
  // login functions report that when they are called.
  if (env.credentials != nullptr) {
    if (auto entry = env.credentials->open_entry(kCredentialService, kCredentialUser)) {
      service.login_entry = std::move(*entry);
    }
  }
  return service;
}

// The path is given without a leading slash: "auth/refresh" becomes origin +
// "/api/v1/auth/refresh". X-Request-ID is new on each call, so a request that is rebuilt for a
// repeat carries a different id. Authorization is left to the callers.
http::Request api_request(const AccountService& service, std::string_view method,
                          std::string_view path) {
  http::Request request;
  request.method = std::string(method);
  request.url = service.api_origin + "/api/v1/" + std::string(path);
  request.headers = {
      {"Accept", "application/json"},
      {"X-Device-ID", service.device_id},
      {"X-Client-Version", std::string(kClientVersion)},
      {"X-Core-Version", std::string(kCoreVersion)},
      {"X-Platform", std::string(kPlatform)},
      {"X-Architecture", std::string(kArchitecture)},
      {"X-Request-ID", new_uuid_v4_string()},
  };
  request.body_limit = kEnvelopeLimit;
  return request;
}

Result<json::value> read_envelope(const http::Response& response) {
  // An announced length over the limit is refused unread; so is an
  // unannounced body that grew past it while it was counted.
  if ((response.content_length && *response.content_length > kEnvelopeLimit) ||
      response.body_end == http::BodyEnd::announced_over_limit ||
      response.body_end == http::BodyEnd::over_limit) {
    return std::unexpected(make_local_error(kResponseTooLarge));
  }
  // Any other incomplete ending is refused before parsing, so a truncated body cannot be taken for
  // a whole reply.
  if (response.body_end != http::BodyEnd::complete) {
    return std::unexpected(make_local_error(kResponseInvalid));
  }
  json::parse_options options;
  options.max_depth = kMaxReplyDepth;
  json::error_code ec;
  // The body is parsed before the status is looked at, so an error reply that is not JSON yields
  // the general invalid-response message instead of a mapped service error.
  json::value parsed = json::parse(response.body, ec, {}, options);
  if (ec) return std::unexpected(make_local_error(kResponseInvalid));
  if (is_2xx(response.status)) {
    // The member only has to exist: {"data":null} succeeds and returns a JSON null. Callers that
    // need an object must check for it, as decode_tokens does.
    if (const auto* object = parsed.if_object()) {
      if (const auto* data = object->if_contains("data")) return *data;
    }
    return std::unexpected(make_local_error(kResponseNoData));
  }
  return std::unexpected(map_api_error_code(response.status, parsed));
}

// --- saved login ----------------------------------------------------------------

std::expected<platform::CredentialEntry*, CredentialError> credential_entry(
    AccountService& service) {
  // The returned pointer is borrowed. login_entry keeps ownership, so the pointer must not be kept
  // beyond the service or a replacement of its entry.
  if (!service.login_entry) return std::unexpected(CredentialError{});
  return service.login_entry.get();
}

// Both integer kinds have to be accepted, because Boost.JSON parses a non-negative number as int64
// when it fits and as uint64 only above that range. So 3600 takes the second branch, while -1 and
// 3600.0 are refused.
std::optional<Tokens> decode_tokens(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* access = object->if_contains("access_token");
  const auto* refresh = object->if_contains("refresh_token");
  const auto* expires = object->if_contains("expires_in");
  if (access == nullptr || refresh == nullptr || expires == nullptr) return std::nullopt;
  if (!access->is_string() || !refresh->is_string()) return std::nullopt;
  Tokens tokens;
  if (expires->is_uint64()) {
    tokens.expires_in = expires->get_uint64();
  } else if (expires->is_int64() && expires->get_int64() >= 0) {
    tokens.expires_in = static_cast<std::uint64_t>(expires->get_int64());
  } else {
    return std::nullopt;
  }
  tokens.access_token = std::string(access->get_string());
  tokens.refresh_token = std::string(refresh->get_string());
  return tokens;
}

// Undecodable or unencodable tokens return early and leave both the current session and the store
// as they were. Past those checks there are two outcomes: the store accepts and the new tokens
// become current, or the session is ended everywhere.
Result<void> save_login(AccountService& service, const json::value& value) {
  auto tokens = decode_tokens(value);
  if (!tokens) return std::unexpected(make_local_error(kLoginIncomplete));
  Saved saved{tokens->refresh_token, service.device_id};
  // The writer would replace bytes that are not UTF-8; a token changed that
  // way would be useless later, so it counts as not encodable.
  if (!is_valid_utf8(saved.refresh_token) || !is_valid_utf8(saved.device_id)) {
    return std::unexpected(make_local_error(kLoginEncodeFailed));
  }
  const std::string text = encode_saved(saved);

  auto entry = credential_entry(service);
  // The store is written before the members change, so tokens become current only once the refresh
  // token has been saved with the device id.
  if (entry && (*entry)->write(text) == platform::CredentialOutcome::ok) {
    service.access_token = std::move(tokens->access_token);
    service.refresh_token = std::move(tokens->refresh_token);
    // The subtraction is guarded because the values are unsigned. A lifetime of 3600 gives 3570
    // seconds, while 20 gives 0 instead of wrapping round, and the token then counts as due at
    // once.
    const auto lifetime = tokens->expires_in > kExpiryMargin ? tokens->expires_in - kExpiryMargin : 0;
    // Clamp absurd lifetimes so the time point cannot overflow.
    const auto seconds = std::min<std::uint64_t>(lifetime, 100ull * 365 * 24 * 3600);
    service.access_token_expiry =
        service.clock().steady_now() + std::chrono::seconds(static_cast<std::int64_t>(seconds));
    return {};
  }

  // The session could not be kept safely: end it at the service, forget it
  // here and leave nothing half-saved in the store.
  (void)service.http_client.send(json_request(service, "POST", "auth/logout",
                                              json::object{{"refresh_token", tokens->refresh_token}}));
  service.access_token.clear();
  service.refresh_token.clear();
  if (auto again = credential_entry(service)) (void)(*again)->remove();
  return std::unexpected(make_local_error(kLoginNotSecured));
}

// Without a refresh token this fails before any network use. A transport error leaves the tokens
// in place, so a later call can try again with the same refresh token.
Result<void> refresh_tokens(AccountService& service) {
  if (service.refresh_token.empty()) {
    return std::unexpected(AppError{"AUTH_REQUIRED", std::string(kAuthRequired)});
  }
  if (auto base = api_base(service, false); !base) return std::unexpected(std::move(base.error()));
  auto outcome = service.http_client.send(
      json_request(service, "POST", "auth/refresh",
                   json::object{{"refresh_token", service.refresh_token},
                                {"device_id", service.device_id}}));
  if (!outcome) return std::unexpected(map_network_error(outcome.error()));
  auto data = read_envelope(*outcome);
  if (data) {
    // The repeated-key check needs the original text, so it reads outcome->body and not the parsed
    // data. It comes before save_login so that an ambiguous reply reaches neither the store nor
    // the members.
    if (!token_reply_well_formed(outcome->body)) {
      return std::unexpected(make_local_error(kLoginIncomplete));
    }
    return save_login(service, *data);
  }
  // Only an error that classify_auth_error accepts signs the device out; other service errors keep
  // the login. If clearing the store fails, that failure is returned in place of the service's
  // error.
  if (classify_auth_error(data.error())) {
    if (auto cleared = clear_saved_login(service); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  return std::unexpected(std::move(data.error()));
}

// A refresh token already in memory answers true without touching the store. False is kept for a
// store that has no entry; a missing entry object or any other read failure is reported as locked,
// so callers do not mistake it for being signed out.
Result<bool> read_saved_login(AccountService& service, bool unlock) {
  if (!service.refresh_token.empty()) return true;
  auto entry = credential_entry(service);
  if (!entry) {
    return std::unexpected(AppError{"CREDENTIALS_LOCKED", std::string(kCredentialsLocked)});
  }
  auto read = (*entry)->read(unlock);
  if (read.outcome == platform::CredentialOutcome::no_entry) return false;
  if (read.outcome != platform::CredentialOutcome::ok) {
    return std::unexpected(AppError{"CREDENTIALS_LOCKED", std::string(kCredentialsLocked)});
  }
  auto saved = parse_saved(read.secret);
  std::fill(read.secret.begin(), read.secret.end(), '\0');
  if (!saved) return std::unexpected(make_local_error(kSavedCorrupt));
  // A login saved under another device id is refused, which also happens after account_service_new
  // had to make a new id. The stored record is left in place.
  if (saved->device_id != service.device_id) {
    return std::unexpected(make_local_error(kSavedOtherDevice));
  }
  // Only the refresh token is restored. The access token is not part of the saved record, so the
  // next authorized call fetches one.
  service.refresh_token = std::move(saved->refresh_token);
  return true;
}

// Memory is cleared first, so the running program is signed out even when the store then fails. A
// store without an entry counts as success, which makes a second call harmless while the entry
// object is there.
Result<void> clear_saved_login(AccountService& service) {
  service.access_token.clear();
  service.refresh_token.clear();
  auto entry = credential_entry(service);
  if (!entry) return std::unexpected(make_local_error(kClearFailed));
  const auto outcome = (*entry)->remove();
  if (outcome == platform::CredentialOutcome::ok ||
      outcome == platform::CredentialOutcome::no_entry) {
    return {};
  }
  return std::unexpected(make_local_error(kClearFailed));
}

// --- requests -------------------------------------------------------------------

Result<void> api_base(AccountService& service, bool force) {
  // On failure api_origin keeps its former value, since the new origin is moved in only after
  // resolve_entry succeeds.
  auto origin = resolve_entry(service.api_origin, service.entry_cache, force, service.env.entries);
  if (!origin) return std::unexpected(std::move(origin.error()));
  service.api_origin = std::move(*origin);
  return {};
}

// The comparison uses the steady clock, so changes to the system time do not affect it. The exact
// moment of expiry already counts as due.
bool needs_refresh(const AccountService& service) {
  return service.access_token.empty() || service.clock().steady_now() >= service.access_token_expiry;
}

// At most two requests are sent. The second outcome is returned as it is, even if it is again a
// 5xx or HTML, so callers still have to check the status.
Result<http::Response> get_json(AccountService& service, std::string_view path, bool bearer) {
  if (auto base = api_base(service, false); !base) return std::unexpected(std::move(base.error()));
  for (int attempt = 0;; ++attempt) {
    // Built inside the loop because a forced api_base may have changed the origin, and the URL
    // must follow it.
    http::Request request = api_request(service, "GET", path);
    if (bearer) request.headers.push_back({"Authorization", "Bearer " + service.access_token});
    auto outcome = service.http_client.send(request);
    if (attempt == 0) {
      bool looks_wrong = !outcome.has_value();
      if (outcome) {
        // The status alone does not decide: a 404 with an HTML body also leads to a repeat,
        // because such a page suggests that something other than the API answered. A 404 with a
        // JSON body is returned at once.
        looks_wrong = (outcome->status >= 500 && outcome->status <= 599);
        if (auto type = printable_header(*outcome, "content-type")) {
          looks_wrong = looks_wrong || type->find("text/html") != std::string_view::npos;
        }
      }
      if (looks_wrong) {
        if (auto base = api_base(service, true); !base) {
          return std::unexpected(std::move(base.error()));
        }
        continue;
      }
    }
    if (!outcome) return std::unexpected(map_network_error(outcome.error()));
    return std::move(*outcome);
  }
}

// The token is refreshed at most once before the GET and once after a 401. The last reply is
// returned whatever its status, so a second 401 ends the sequence instead of looping.
Result<http::Response> authorized_request(AccountService& service, std::string_view path) {
  if (needs_refresh(service)) {
    if (auto refreshed = refresh_tokens(service); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  auto reply = get_json(service, path, true);
  if (!reply || reply->status != 401) return reply;
  auto error = read_envelope(*reply);
  if (error) {
    // A 401 whose body reads as a success cannot happen with a sane service;
    // treat it as the service's own "login gone" fall-back.
    return std::unexpected(map_api_error_code(401, json::object{}));
  }
  // A 401 outside the auth class is returned as an error without spending the refresh token, since
  // new tokens would not cure it.
  if (!classify_auth_error(error.error())) return std::unexpected(std::move(error.error()));
  if (auto refreshed = refresh_tokens(service); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  return get_json(service, path, true);
}

Result<json::value> authorized_get(AccountService& service, std::string_view path) {
  auto reply = authorized_request(service, path);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_envelope(*reply);
}

Result<json::value> authorized_post(AccountService& service, std::string_view path,
                                    const json::value& body) {
  // The refresh can happen only before sending. A 401 to the POST itself comes back as an error,
  // because repeating it could carry out the action twice.
  if (needs_refresh(service)) {
    if (auto refreshed = refresh_tokens(service); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  if (auto base = api_base(service, false); !base) return std::unexpected(std::move(base.error()));
  http::Request request = json_request(service, "POST", path, body);
  // Goes in before the last header, Content-Type. With the seven headers of api_request,
  // Authorization takes index 7 and Content-Type moves to index 8. The iterator arithmetic needs a
  // non-empty list, which json_request guarantees.
  request.headers.insert(request.headers.end() - 1,
                         {"Authorization", "Bearer " + service.access_token});
  auto outcome = service.http_client.send(request);
  if (!outcome) return std::unexpected(map_network_error(outcome.error()));
  return read_envelope(*outcome);
}

}  // namespace vellmora::service
