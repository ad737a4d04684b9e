// The account service without the network: the device identifier file, the
// request builder, the reply envelope, the token reply and the saved login
// over a scripted credential store.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "platform/credentials_fake.hpp"
#include "service/account.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::service {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::CredentialOutcome;
using platform::FakeCredentialStore;

// Expected both when the store is locked and when no entry object could be opened. Code and
// message are compared together, so the full text matters.
const AppError kLocked{"CREDENTIALS_LOCKED",
                       "登录记录暂时无法读取。点击“恢复登录”允许访问系统凭据库，或通过浏览器重新登录。"};

using TempDir = test_support::TempDir;

// Binary mode keeps line breaks as they are on disk. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The service works through pointers to the clock and store held here, so a test can move time or
// script the store after construction. Both are members and outlive the services that test bodies
// create, and GoogleTest builds a new fixture for each test, so no login carries over.
class AccountTest : public ::testing::Test {
 protected:
  // Returns a fresh value on each call, so a test can swap the client factory or the store in its
  // own copy before constructing a service. The pointers in it still lead to this fixture.
  ServiceEnvironment environment() {
    ServiceEnvironment env;
    // Nothing listens on port 1: a request that gets out fails at once.
    env.entries.client_factory = [] {
      http::ClientOptions options;
      options.connect_to = {"::127.0.0.1:1"};
      return http::make_client(options);
    };
    env.entries.endpoints = {"dl.vellmora.test", "vellmora.test", "app.vellmora.test"};
    env.entries.public_key = [] { return std::string(); };
    // Expiry is measured on this clock, which lets tests cross a deadline by advancing it instead
    // of waiting.
    env.entries.clock = &clock;
    env.credentials = &store;
    return env;
  }
  // For tests that need construction to succeed. EXPECT is used because the ASSERT macros return
  // without a value and so do not compile in a function that returns one; the service's own error
  // text is added to the failure report.
  AccountService make() {
    auto service = account_service_new(dir.path(), environment());
    EXPECT_TRUE(service.has_value()) << (service ? "" : service.error());
    return std::move(*service);
  }
  // Looks straight into the fake store, past the service, so a test sees what was really saved.
  // The result is nullopt when there is no entry.
  std::optional<std::string> stored() { return store.secret(kCredentialService, kCredentialUser); }
  void put(std::string text) { store.set_secret(kCredentialService, kCredentialUser, std::move(text)); }

  TempDir dir;
  VirtualClock clock;
  FakeCredentialStore store;
};

// An accepted identifier is used byte for byte, not normalised: upper case, braces and the URN
// prefix stay. One extra character, even a trailing line break, makes the content invalid, and a
// new identifier is generated.
TEST_F(AccountTest, DeviceIdFormsAreKeptAsWrittenAndAnythingElseReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool kept;
  };
  const Case cases[] = {
      {"32 digits", "67E5504410B1426F9247BB680E5FE0C8", true},
      {"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"trailing line break", "67e55044-10b1-426f-9247-bb680e5fe0c8\n", false},
      {"leading space", " 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"other text", "device-1", false},
      {"not UTF-8", "\xff\xfe", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir own;
    // The missing case writes no file at all, which differs from the empty case. The temporary
    // stream is closed at the end of this statement, so the content is on disk before the service
    // reads it.
    if (c.content) std::ofstream(own.path() / "device-id", std::ios::binary) << *c.content;
    auto service = account_service_new(own.path(), environment());
    ASSERT_TRUE(service.has_value()) << c.name;
    if (c.kept) {
      EXPECT_EQ(service->device_id, *c.content) << c.name;
    } else {
      EXPECT_EQ(service->device_id.size(), 36u) << c.name;
      // In the hyphenated form, eight digits, a hyphen, four digits and a hyphen take up indexes 0
      // to 13, so index 14 is the version digit.
      EXPECT_EQ(service->device_id[14], '4') << c.name << ": a version-4 UUID";
      // Formatting the parsed value gives the canonical lower-case text, so equality shows that
      // the identifier was already in that form.
      EXPECT_EQ(service->device_id, format_uuid_hyphenated(*parse_uuid(service->device_id)))
          << c.name << ": lower case";
    }
    // File and memory must agree in both branches. If a replacement were not written, the next
    // start would produce a different device.
    EXPECT_EQ(read_file(own.path() / "device-id"), service->device_id) << c.name << ": rewritten";
  }
}

TEST_F(AccountTest, ConstructionFailures) {
  // The file is rewritten at every start, so a start that cannot write it
  // fails even though its content is valid.
  std::ofstream(dir.path() / "device-id") << "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // A directory now stands where the temporary file should go. The entry inside it keeps it from
  // being removed as an empty directory.
  fs::create_directory(dir.path() / "device-id.tmp");
  fs::create_directory(dir.path() / "device-id.tmp" / "x");
  auto blocked = account_service_new(dir.path(), environment());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "无法写入应用数据");

  // A fresh directory lets the identifier be written, so the failing client factory is what stops
  // construction. Its message must be passed on unchanged.
  TempDir other;
  auto env = environment();
  env.entries.client_factory = [] {
    return std::expected<http::Client, std::string>(std::unexpect, "无法初始化网络组件");
  };
  auto no_client = account_service_new(other.path(), env);
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(no_client.error(), "无法初始化网络组件");
}

// With nothing saved, the service starts on the first configured endpoint. The login entry is a
// handle to the place in the store, so it exists although no secret has been stored.
TEST_F(AccountTest, FreshServiceState) {
  auto service = make();
  EXPECT_EQ(service.api_origin, "https://dl.vellmora.test");
  EXPECT_TRUE(service.access_token.empty());
  EXPECT_TRUE(service.refresh_token.empty());
  EXPECT_TRUE(needs_refresh(service)) << "the first authorized call refreshes";
  EXPECT_NE(service.login_entry, nullptr);
  EXPECT_EQ(service.entry_cache.path, dir.path() / "service-entrypoints.json");
}

TEST_F(AccountTest, ApiRequestBuildsUrlAndHeadersInOrder) {
  auto service = make();
  // The path is given without a leading slash and already carries its query; the origin and the
  // /api/v1/ prefix are put in front.
  auto request = api_request(service, "GET", "client/config?format=mihomo&delivery=inline");
  EXPECT_EQ(request.url, "https://dl.vellmora.test/api/v1/client/config?format=mihomo&delivery=inline");
  // Asserting the exact count rules out extra headers and makes the indexing below valid.
  ASSERT_EQ(request.headers.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> fixed{
      {"Accept", "application/json"}, {"X-Device-ID", service.device_id},
      {"X-Client-Version", "0.1.14"}, {"X-Core-Version", "1.19.33"},
      {"X-Platform", "windows"},      {"X-Architecture", "x64"},
  };
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    EXPECT_EQ(request.headers[i].name, fixed[i].first);
    EXPECT_EQ(request.headers[i].value, fixed[i].second) << fixed[i].first;
  }
  EXPECT_EQ(request.headers[6].name, "X-Request-ID");
  // A set drops duplicates, so five entries after five requests mean that no identifier was
  // repeated.
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = api_request(service, "POST", "auth/refresh").headers[6].value;
    EXPECT_EQ(id, format_uuid_hyphenated(*parse_uuid(id)));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 5u) << "a new request id every time";
}

// Builds a reply by hand. Without an explicit length the body's own size is announced; passing one
// lets a case announce a size that the body does not have.
http::Response reply(std::uint16_t status, std::string body,
                     http::BodyEnd end = http::BodyEnd::complete,
                     std::optional<std::uint64_t> length = std::nullopt) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  response.body_end = end;
  // The size is taken from the response because the body parameter has been moved from by now.
  response.content_length = length ? length : std::optional<std::uint64_t>(response.body.size());
  return response;
}

TEST(ReadEnvelope, Replies) {
  const AppError too_large{"LOCAL_ERROR", "服务器响应过大"};
  const AppError invalid{"LOCAL_ERROR", "服务器响应异常，请稍后重试"};
  const AppError no_data{"LOCAL_ERROR", "服务器响应缺少数据"};
  // A case sets either data or error, and which one is set decides the branch in the loop.
  struct Case {
    const char* name;
    http::Response response;
    std::optional<json::value> data;
    std::optional<AppError> error;
  };
  // The cases also fix the order of the checks. An oversized announcement wins over the status, so
  // the 503 is reported as too large. Text that is not JSON is invalid whatever the status. A JSON
  // error reply keeps its code, but its message is not the server's: the x is replaced. Without a
  // code, SERVER_ERROR is used.
  const Case cases[] = {
      {"data", reply(200, R"({"data":{"a":[1]}})"), json::parse(R"({"a":[1]})"), std::nullopt},
      {"null data", reply(204, R"({"data":null})"), json::value(nullptr), std::nullopt},
      {"no data", reply(200, R"({"ok":true})"), std::nullopt, no_data},
      {"not an object", reply(200, "[1]"), std::nullopt, no_data},
      {"HTML", reply(200, "<html></html>"), std::nullopt, invalid},
      {"empty body", reply(200, ""), std::nullopt, invalid},
      {"cut body", reply(200, R"({"data":1})", http::BodyEnd::read_failed, 40), std::nullopt,
       invalid},
      {"announced 4,194,305", reply(200, "", http::BodyEnd::announced_over_limit, 4'194'305),
       std::nullopt, too_large},
      {"announced 4,194,305 on an error", reply(503, "", http::BodyEnd::complete, 4'194'305),
       std::nullopt, too_large},
      {"unannounced over the limit", reply(200, "", http::BodyEnd::over_limit, std::nullopt),
       std::nullopt, too_large},
      {"error with code", reply(503, R"({"code":"AUTH_BROWSER_BUSY","message":"x"})"),
       std::nullopt, AppError{"AUTH_BROWSER_BUSY", "授权服务繁忙，请稍后重试"}},
      {"error without code", reply(401, "{}"), std::nullopt,
       AppError{"SERVER_ERROR", "登录已失效，请重新登录"}},
      {"error not JSON", reply(503, "Service Unavailable"), std::nullopt, invalid},
      {"redirect", reply(302, ""), std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    auto result = read_envelope(c.response);
    // A data member that is null still counts as data. The optional then holds a JSON null, which
    // is not the same as being empty, so the case takes this branch.
    if (c.data) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.data) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
  }
  // Exactly at the limit the body is read.
  auto at_limit = reply(200, R"({"data":1})", http::BodyEnd::complete, 4'194'304);
  // 4,194,304 is 4 x 1024 x 1024. The limit itself is allowed, and the cases above refuse one byte
  // more.
  EXPECT_TRUE(read_envelope(at_limit).has_value());
}

// The three members must be present with the right types, and the lifetime must be an unsigned
// 64-bit integer: -1, 1.5 and a quoted 3600 fail. Empty tokens, a zero lifetime and unknown
// members pass.
TEST(DecodeTokens, Shapes) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600})", true},
      {R"({"access_token":"","refresh_token":"","expires_in":0,"extra":[1]})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})", false},
      {R"({"access_token":"a","refresh_token":"r"})", false},
      {R"({"access_token":1,"refresh_token":"r","expires_in":1})", false},
      {R"([1,2,3])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_tokens(json::parse(c.json)).has_value(), c.ok) << c.json;
    // The text check takes the whole reply, so the same object is wrapped under data. It must
    // agree with the decoder on each shape.
    EXPECT_EQ(token_reply_well_formed(std::string(R"({"data":)") + c.json + "}"), c.ok) << c.json;
  }
  // Only the reply's text shows a repeated key; a parsed value keeps one.
  EXPECT_FALSE(token_reply_well_formed(
      R"({"data":{"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1}})"));
  // Unknown members next to data are tolerated, nested ones included. Strictness about repeated
  // keys must not turn into strictness about new ones.
  EXPECT_TRUE(token_reply_well_formed(
      R"({"data":{"access_token":"a","refresh_token":"r","expires_in":1},"x":{"y":[1]}})"));
}

// The access token is fixed, so tests tell one login from another by the refresh token.
json::value tokens(std::string refresh, std::int64_t expires_in) {
  return json::object{{"access_token", "at"}, {"refresh_token", refresh}, {"expires_in", expires_in}};
}

TEST_F(AccountTest, SaveLoginStoresCompactSavedAndSetsTheExpiry) {
  auto service = make();
  ASSERT_TRUE(save_login(service, tokens("r1", 3600)).has_value());
  // Only the refresh token and the device identifier are stored; the access token stays in memory.
  // If nothing had been saved, the left side would be nullopt and the comparison would fail.
  EXPECT_EQ(stored(), R"({"refresh_token":"r1","device_id":")" + service.device_id + R"("})");
  EXPECT_EQ(service.access_token, "at");
  EXPECT_EQ(service.refresh_token, "r1");
  // A lifetime of 3600 s less the 30 s margin leaves 3570 s. After 3569 s the token is still
  // usable, and one second later it is due.
  clock.advance(std::chrono::seconds(3569));
  EXPECT_FALSE(needs_refresh(service));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(needs_refresh(service)) << "expired 30 s before the service's own expiry";

  // Lifetimes no longer than the margin are due at once. Taking 30 from 0 or 1 must not wrap round
  // into an expiry far in the future.
  for (std::int64_t short_life : {0, 1, 30}) {
    ASSERT_TRUE(save_login(service, tokens("r2", short_life)).has_value());
    EXPECT_TRUE(needs_refresh(service)) << short_life;
  }
  // One second remains after the margin, the shortest whole-second lifetime that is not due
  // immediately.
  ASSERT_TRUE(save_login(service, tokens("r3", 31)).has_value());
  EXPECT_FALSE(needs_refresh(service));
}

// The reply has to be decoded completely before anything is assigned or stored. Otherwise a bad
// refresh reply would damage a login that still works.
TEST_F(AccountTest, AnUndecodableTokenReplyChangesNothing) {
  auto service = make();
  ASSERT_TRUE(save_login(service, tokens("old", 3600)).has_value());
  for (auto bad : {json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":-1})"),
                   json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":1.5})"),
                   json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":"1"})")}) {
    auto result = save_login(service, bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (AppError{"LOCAL_ERROR", "登录响应不完整"}));
  }
  EXPECT_EQ(service.refresh_token, "old");
  EXPECT_EQ(service.access_token, "at");
  // Memory and store must still describe the same old login, so the stored text is compared as
  // well as the tokens.
  EXPECT_EQ(stored(), R"({"refresh_token":"old","device_id":")" + service.device_id + R"("})");
}

TEST_F(AccountTest, ReadSavedLoginOutcomes) {
  const auto corrupt = AppError{"LOCAL_ERROR", "登录记录损坏，请重新登录"};
  const auto mismatch = AppError{"LOCAL_ERROR", "设备登录记录不匹配，请重新登录"};
  struct Case {
    const char* name;
    std::optional<std::string> secret;  // with "{id}" for this device's id
    bool locked;
    // Set when reading succeeds: true for a restored login, false when there is no entry. Having
    // no entry is a normal result, unlike a locked store, which is an error even if nothing is in
    // it.
    std::optional<bool> signed_in;
    std::optional<AppError> error;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, false, false, std::nullopt},
      {"saved", R"({"refresh_token":"rt","device_id":"{id}"})", false, true, std::nullopt},
      {"extra keys", R"( {"x":1,"refresh_token":"rt","device_id":"{id}"} )", false, true,
       std::nullopt},
      {"locked", R"({"refresh_token":"rt","device_id":"{id}"})", true, std::nullopt, kLocked},
      {"locked without entry", std::nullopt, true, std::nullopt, kLocked},
      {"not JSON", "refresh=rt", false, std::nullopt, corrupt},
      {"missing device", R"({"refresh_token":"rt"})", false, std::nullopt, corrupt},
      {"text after", R"({"refresh_token":"rt","device_id":"{id}"}x)", false, std::nullopt,
       corrupt},
      {"other device", R"({"refresh_token":"rt","device_id":"someone-else"})", false,
       std::nullopt, mismatch},
  };
  for (const auto& c : cases) {
    // Each case gets its own store and directory, so neither a secret nor a device identifier
    // reaches the next one.
    FakeCredentialStore own;
    auto env = environment();
    env.credentials = &own;
    TempDir d;
    // The directory is empty, so construction generates the device identifier. The secret can
    // therefore be completed only after this line.
    auto service = *account_service_new(d.path(), env);
    if (c.secret) {
      std::string text = *c.secret;
      // Replaces the four characters of the placeholder. Texts without it, such as the one naming
      // another device, are stored unchanged.
      if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, service.device_id);
      own.set_secret(kCredentialService, kCredentialUser, text);
    }
    own.state().locked = c.locked;
    auto result = read_saved_login(service);
    if (c.signed_in) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.signed_in) << c.name;
      EXPECT_EQ(service.refresh_token, *c.signed_in ? "rt" : "") << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      EXPECT_TRUE(service.refresh_token.empty()) << c.name;
    }
    // The stored record holds no access token, so even a successful read leaves it empty and a
    // refresh has to fetch one.
    EXPECT_TRUE(service.access_token.empty()) << c.name;
    // A corrupt or foreign entry stays in the store.
    if (c.secret) {
      EXPECT_TRUE(own.secret(kCredentialService, kCredentialUser).has_value()) << c.name;
    }
  }
}

TEST_F(AccountTest, ReadingWhileSignedInNeverTouchesTheStore) {
  auto service = make();
  service.refresh_token = "held";
  // If the store were consulted, the lock would turn the result into an error. The log length
  // below also catches a call whose outcome is ignored.
  store.state().locked = true;
  // Counted after construction, so that store calls made while the service was built do not
  // matter.
  const auto calls = store.state().log.size();
  auto result = read_saved_login(service);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(store.state().log.size(), calls);
}

TEST_F(AccountTest, ClearSavedLogin) {
  auto service = make();
  ASSERT_TRUE(save_login(service, tokens("r", 3600)).has_value());
  ASSERT_TRUE(clear_saved_login(service).has_value());
  EXPECT_FALSE(stored().has_value());
  EXPECT_TRUE(service.refresh_token.empty());
  // Clearing can be repeated: a missing entry is the wanted end state and not an error.
  EXPECT_TRUE(clear_saved_login(service).has_value()) << "no entry counts as cleared";

  ASSERT_TRUE(save_login(service, tokens("r", 3600)).has_value());
  // Scripts the outcome of the next removal only; the save above has already gone through.
  store.state().next_remove.push_back(CredentialOutcome::failure);
  auto failed = clear_saved_login(service);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (AppError{"LOCAL_ERROR", "无法清除系统登录记录，请解锁凭据库后重试"}));
  EXPECT_TRUE(service.refresh_token.empty()) << "signed out in memory all the same";
  EXPECT_TRUE(service.access_token.empty());
  EXPECT_TRUE(stored().has_value()) << "the entry is kept";
}

TEST_F(AccountTest, WithoutAnEntryObjectEveryStoreOperationFails) {
  // Must be set before the service is made, because the entry is opened during construction.
  store.state().refuse_open = true;
  auto service = make();
  EXPECT_EQ(service.login_entry, nullptr);
  EXPECT_FALSE(credential_entry(service).has_value());
  EXPECT_EQ(credential_entry(service).error().attribute, "credential");
  EXPECT_EQ(credential_entry(service).error().reason, "unavailable");
  // A missing entry object is reported like a locked store. Returning false instead would claim
  // that no login is saved, which is not known here.
  EXPECT_EQ(read_saved_login(service).error(), kLocked);
  EXPECT_EQ(clear_saved_login(service).error(),
            (AppError{"LOCAL_ERROR", "无法清除系统登录记录，请解锁凭据库后重试"}));
  auto saved = save_login(service, tokens("new", 3600));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(),
            (AppError{"LOCAL_ERROR", "无法安全保存登录，请解锁系统凭据库后重新登录"}));
  // A login that could not be stored is not half accepted: the new refresh token is not kept in
  // memory either.
  EXPECT_TRUE(service.refresh_token.empty());
}

// The missing token is detected before a request is built, so the caller is told to sign in
// instead of getting a network error.
TEST_F(AccountTest, RefreshWithoutARefreshTokenSendsNothing) {
  auto service = make();
  auto result = refresh_tokens(service);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (AppError{"AUTH_REQUIRED", "请先登录账号"}));
}

}  // namespace
}  // namespace vellmora::service
