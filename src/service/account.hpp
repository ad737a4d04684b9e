#pragma once
// The client of the service's JSON API: the account service object with its
// device identifier, the request builder with the device and version
// headers, the reply envelope, the saved login with the token refresh, and
// the request operations with their retry and refresh rules.
//
// An AccountService has no lock of its own: it is used by one task at a time
// (the caller holds AppCore's lock), across network waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "platform/credentials.hpp"
#include "records/records.hpp"
#include "service/entries.hpp"

namespace vellmora::service {

inline constexpr std::string_view kDeviceIdFile = "device-id";
inline constexpr std::string_view kCredentialService = "us.okrav.vellmora";
inline constexpr std::string_view kCredentialUser = "desktop-session";
// The service's contract, not a description of the build host.
inline constexpr std::string_view kClientVersion = "0.1.14";
inline constexpr std::string_view kCoreVersion = "1.19.33";
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kArchitecture = "x64";
inline constexpr std::uint64_t kEnvelopeLimit = 4'194'304;

// Everything the service client takes from outside. No member has a default
// that reaches a real host: main() passes product_environment(), tests
// their own factory, hosts, key, clock and credential store.
struct ServiceEnvironment {
  EntryEnvironment entries;  // client factory, hosts, public key, clock
  platform::CredentialStore* credentials = nullptr;
};

// The product's values: build_http_client, the hosts of the build settings,
// the embedded updater key, the system clock and the Secret Service.
ServiceEnvironment product_environment();

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};

struct AccountService {
  std::string api_origin;
  http::Client http_client;
  EntryCache entry_cache;
  std::string device_id;
  std::string access_token;
  Clock::SteadyTime access_token_expiry;
  std::string refresh_token;
  std::unique_ptr<platform::CredentialEntry> login_entry;  // null: the store refused
  ServiceEnvironment env;

  Clock& clock() const { return *env.entries.clock; }
};

// Reads (or makes) and rewrites "device-id", builds the client, loads the
// entry cache and opens the credential entry. Fails with the writer's
// message or "无法初始化网络组件".
std::expected<AccountService, std::string> account_service_new(
    const std::filesystem::path& data_dir, ServiceEnvironment env);

// The unsent request: api_origin + "/api/v1/" + path, with the seven headers.
http::Request api_request(const AccountService& service, std::string_view method,
                          std::string_view path);

// The member "data" of a 2xx reply, or the reply's error.
Result<boost::json::value> read_envelope(const http::Response& response);

// --- saved login ------------------------------------------------------------

// Why there is no credential entry to work on.
struct CredentialError {
  std::string attribute = "credential";
  std::string reason = "unavailable";
};

std::expected<platform::CredentialEntry*, CredentialError> credential_entry(
    AccountService& service);

std::optional<Tokens> decode_tokens(const boost::json::value& value);
// True when the reply text {"data": Tokens, ...} holds each token key once
// with the right kind; for replies whose text is at hand (a parsed value
// has lost repeated keys).
bool token_reply_well_formed(std::string_view body);

// Stores the new refresh token with the device id and makes the tokens
// current; when the store refuses, logs the new session out at the service
// and signs out.
Result<void> save_login(AccountService& service, const boost::json::value& tokens);
Result<void> refresh_tokens(AccountService& service);
// true: signed in; false: nothing saved. `unlock` lets the store ask the user
// to unlock it (the explicit restore action).
Result<bool> read_saved_login(AccountService& service, bool unlock = false);
Result<void> clear_saved_login(AccountService& service);

// --- requests -----------------------------------------------------------------

// Makes api_origin a working origin (see resolve_entry).
Result<void> api_base(AccountService& service, bool force);

bool needs_refresh(const AccountService& service);

// A GET, repeated once against a freshly resolved origin after a transport
// error, a 5xx or an HTML reply; the reply comes back unread.
Result<http::Response> get_json(AccountService& service, std::string_view path, bool bearer);
// A GET with a bearer token, refreshed first when needed and once after a
// 401 of the auth class.
Result<http::Response> authorized_request(AccountService& service, std::string_view path);
Result<boost::json::value> authorized_get(AccountService& service, std::string_view path);
// A POST with a bearer token and a JSON body; never repeated.
Result<boost::json::value> authorized_post(AccountService& service, std::string_view path,
                                           const boost::json::value& body);

}  // namespace vellmora::service
