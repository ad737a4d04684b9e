// The sign-in attempt's and the subscription refresh's pure parts, and the
// sign-in commands' work on a stand-in AppCore, without a service.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/fifo_mutex.hpp"
#include "platform/credentials_fake.hpp"
#include "service/browser_login.hpp"
#include "service/subscription.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;

// Each instance owns a new temporary directory, a virtual clock and a fake credential store. A
// service made by account() is given pointers to the clock and the store, so the Environment must
// outlive it; the tests declare it first so that it is destroyed last.
class Environment {
 public:
  Environment() {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vellmora-flows-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Environment() {
    // With the error_code overload a failed removal is ignored. The throwing overload could end
    // the whole test program, since destructors are noexcept by default.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Turns a failed construction into an exception, which gtest reports as a failure of the calling
  // test. Services made by the same instance share its directory, clock and store.
  AccountService account() {
    ServiceEnvironment env;
    // Nothing here sends a request; the client goes nowhere.
    env.entries.client_factory = [] { return http::make_client({}); };
    // The .test top-level domain is reserved for testing, so these names belong to no real host.
    env.entries.endpoints = {"dl.vellmora.test", "vellmora.test", "app.vellmora.test"};
    env.entries.public_key = [] { return std::string(); };
    // The service gets the address of the clock, not a copy, so a test that advances the member
    // moves time for the service and for the attempts made from it.
    env.entries.clock = &clock;
    env.credentials = &store;
    auto service = account_service_new(dir_, env);
    if (!service) throw std::runtime_error(service.error());
    return std::move(*service);
  }

  VirtualClock clock;
  platform::FakeCredentialStore store;

 private:
  std::filesystem::path dir_;
};

// Holds the members that the sign-in templates use on the core. A running attempt is spread over
// three of them: login_attempt_id, pending_login and snapshot.browser_login. They are set together
// and cancelling clears all three, so a test that fakes an attempt has to fill in what the called
// function reads.
struct Core {
  AppSnapshot snapshot;
  AccountService account;
  std::optional<std::string> login_attempt_id;
  std::shared_ptr<PendingLogin> pending_login;
};

TEST(BrowserLogin, RequestIdsAreTwentySixUpperCaseCrockfordCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The two valid ids together use all 32 letters of the alphabet: the first has the ten digits
  // and A to S without I, L and O, the second adds T and V to Z. The refused ids have 25 or 27
  // characters, lower case, or one excluded letter in front of 25 legal characters, so each row
  // breaks a single rule.
  const std::vector<Case> cases = {
      {"0123456789ABCDEFGHJKMNPQRS", true},
      {"TVWXYZ0123456789ABCDEFGHJK", true},
      {"0123456789ABCDEFGHJKMNPQR", false},
      {"0123456789ABCDEFGHJKMNPQRST", false},
      {"0123456789abcdefghjkmnpqrs", false},
      {"I123456789ABCDEFGHJKMNPQRS", false},
      {"L123456789ABCDEFGHJKMNPQRS", false},
      {"O123456789ABCDEFGHJKMNPQRS", false},
      {"U123456789ABCDEFGHJKMNPQRS", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_browser_request_id(c.id), c.valid) << c.id;
}

TEST(BrowserLogin, AllowedOnlyWithACredentialEntryAndNoLogin) {
  Environment env;
  auto service = env.account();
  auto attempt = check_login_allowed(service);
  ASSERT_TRUE(attempt.has_value());
  // 64 lower-case hexadecimal digits spell 32 bytes. The next check rules out upper case as well
  // as other characters.
  EXPECT_EQ(attempt->secret.size(), 64u);
  EXPECT_EQ(attempt->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compared without gtest printing them: secrets never reach a log.
  EXPECT_TRUE(check_login_allowed(service)->secret != attempt->secret) << "two attempts share a secret";
  // A new attempt has no request id and is a plain sign-in, not a registration. Both fields are
  // filled in afterwards, as the tests below do by hand.
  EXPECT_TRUE(attempt->request_id.empty());
  EXPECT_FALSE(attempt->registration);
  // The difference is exact because the virtual clock moves only when a test advances it.
  EXPECT_EQ(attempt->deadline - env.clock.steady_now(), std::chrono::seconds(300));
  EXPECT_EQ(attempt->device_id, service.device_id);
  EXPECT_EQ(attempt->api_origin, service.api_origin);

  // A non-empty refresh token is enough to count as signed in; no request is made to find out.
  service.refresh_token = "rt";
  EXPECT_EQ(check_login_allowed(service).error(), (AppError{"LOCAL_ERROR", "请先退出当前账号"}));
  // The missing credential entry is tested first.
  service.login_entry.reset();
  EXPECT_EQ(check_login_allowed(service).error(),
            (AppError{"LOCAL_ERROR", "系统凭据库不可用，请解锁钥匙串或密钥环后重试"}));
}

TEST(BrowserLogin, RequestsAndLoginPage) {
  Environment env;
  auto service = env.account();
  auto attempt = *check_login_allowed(service);
  // Replaces the origin taken from the service, so the expected addresses below can be written out
  // in full.
  attempt.api_origin = "https://api.vellmora.test";
  attempt.request_id = "0123456789ABCDEFGHJKMNPQRS";

  // The last argument becomes the final path segment. The body carries only the request id and the
  // secret, because the id already names the attempt.
  auto poll = browser_login_request(attempt, "poll");
  EXPECT_EQ(poll.method, "POST");
  EXPECT_EQ(poll.url, "https://api.vellmora.test/api/v1/auth/browser/poll");
  EXPECT_EQ(poll.timeout, std::chrono::milliseconds(12'000));
  EXPECT_EQ(poll.headers, (std::vector<http::Header>{{"Accept", "application/json"},
                                                     {"Content-Type", "application/json"}}));
  // Bodies are compared as parsed values, so neither member order nor spacing matters.
  EXPECT_EQ(json::parse(*poll.body),
            (json::value(json::object{{"request_id", attempt.request_id}, {"secret", attempt.secret}})));
  // The start body has no request id. It sends the secret together with the description of the
  // device instead.
  EXPECT_EQ(json::parse(browser_start_body(attempt)),
            (json::value(json::object{{"secret", attempt.secret},
                                      {"device", json::object{{"device_id", service.device_id},
                                                              {"name", "维尔莫拉 · windows"},
                                                              {"platform", "windows"},
                                                              {"architecture", "x64"},
                                                              {"app_version", "0.1.14"}}}})));

  // The request id stands in the fragment, after the #, which a browser does not send to the
  // server when it loads the page. The secret is not part of the address.
  EXPECT_EQ(registration_login_url(attempt),
            "https://api.vellmora.test/desktop/login#request_id=0123456789ABCDEFGHJKMNPQRS");
  attempt.registration = true;
  EXPECT_EQ(registration_login_url(attempt),
            "https://api.vellmora.test/desktop/login#request_id=0123456789ABCDEFGHJKMNPQRS&flow=register");

  // Success gives no message. A failure gives one fixed text for the user, and the opener's own
  // text, here "x", is dropped.
  EXPECT_EQ(map_browser_open_error({}), std::nullopt);
  EXPECT_EQ(map_browser_open_error(std::unexpected(std::string("x"))),
            std::optional<std::string>("浏览器未能打开，请点击“重新打开浏览器”"));
}

TEST(BrowserLogin, ExpiryCountsWholeSecondsLeft) {
  Environment env;
  auto service = env.account();
  auto attempt = *check_login_allowed(service);
  const auto now = unix_now(env.clock);
  EXPECT_EQ(browser_expires_at(attempt), now + 300);
  // 1.5 seconds of 300 leave 298.5. The fraction is cut off, so 298 is added to the current Unix
  // time and the shown expiry is never later than the real one.
  env.clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(browser_expires_at(attempt), unix_now(env.clock) + 298);
  // 401.5 seconds have now passed, 101.5 more than the attempt had. The time left stops at zero,
  // so the expiry equals the present and does not lie in the past.
  env.clock.advance(std::chrono::seconds(400));
  EXPECT_EQ(browser_expires_at(attempt), unix_now(env.clock));
  // No poll is sent once less than a second is left.
  auto outcome = poll_browser_login(attempt);
  EXPECT_EQ(outcome.kind, PollOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, (AppError{"LOCAL_ERROR", "浏览器授权已过期，请重新登录"}));
}

TEST(BrowserLogin, ReopenAndCancelOnTheCore) {
  Environment env;
  Core core{.snapshot = default_snapshot(), .account = env.account(), .login_attempt_id = {}, .pending_login = {}};
  std::vector<std::string> opened;
  bool fail = false;
  // Records the address before it decides whether to fail, so opened counts failed calls too. fail
  // is captured by reference, which lets the test switch the result between calls.
  OpenBrowser opener = [&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    if (fail) return std::unexpected(std::string("no browser"));
    return {};
  };

  // Without a pending attempt there is no address to open, so the call is refused before it
  // reaches the opener.
  EXPECT_EQ(reopen_login_attempt(core, opener), Result<void>(std::unexpected(AppError{"LOCAL_ERROR", "请重新发起登录"})));
  EXPECT_TRUE(opened.empty());

  auto attempt = *check_login_allowed(core.account);
  attempt.api_origin = "https://api.vellmora.test";
  attempt.request_id = "0123456789ABCDEFGHJKMNPQRS";
  attempt.registration = true;
  core.pending_login = std::make_shared<PendingLogin>(attempt);
  core.login_attempt_id = "id";
  // Starts with an error text already set, to show what a failed and a successful reopening each
  // do to it.
  core.snapshot.browser_login =
      BrowserLoginState{true, "waiting", 123, std::string("浏览器未能打开，请点击“重新打开浏览器”")};

  fail = true;
  EXPECT_EQ(reopen_login_attempt(core, opener),
            Result<void>(std::unexpected(AppError{"LOCAL_ERROR", "无法打开浏览器，请检查默认浏览器设置"})));
  // A failed reopening returns its own error and leaves an error in the snapshot.
  EXPECT_TRUE(core.snapshot.browser_login->error.has_value());
  fail = false;
  EXPECT_TRUE(reopen_login_attempt(core, opener).has_value());
  // Success clears the error and nothing else: the kind, the phase and the expiry of 123 stay as
  // they were.
  EXPECT_EQ(core.snapshot.browser_login, (BrowserLoginState{true, "waiting", 123, std::nullopt}));
  // The failed call was recorded as well, so the successful one is at index 1. ASSERT stops the
  // test before that index could be out of range.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], registration_login_url(attempt));

  // The cancel request goes to a port nobody listens on: it must neither
  // block the command nor be reported.
  core.pending_login->api_origin = "https://127.0.0.1:1";
  cancel_login_attempt(core);
  EXPECT_FALSE(core.login_attempt_id);
  EXPECT_FALSE(core.pending_login);
  EXPECT_FALSE(core.snapshot.browser_login);
  cancel_login_attempt(core);  // no attempt: still fine
}

TEST(BrowserLogin, BeginKeepsTheSameKindAndRefusesWhileSignedIn) {
  Environment env;
  // Puts the mutex beside the state it guards, the shape begin_login_attempt takes, owned through
  // a shared_ptr.
  struct Shared {
    FifoMutex mutex;
    Core state;
    explicit Shared(Core initial) : state(std::move(initial)) {}
  };
  auto shared = std::make_shared<Shared>(
      Core{.snapshot = default_snapshot(), .account = env.account(), .login_attempt_id = {}, .pending_login = {}});
  // An attempt of the same kind is under way: nothing new starts.
  shared->state.login_attempt_id = "current";
  shared->state.snapshot.browser_login = BrowserLoginState{false, "waiting", 5, std::nullopt};
  // Held across both calls below. It is declared after shared, so it unlocks before the mutex can
  // be destroyed.
  std::unique_lock lock(shared->mutex);
  EXPECT_TRUE(begin_login_attempt(shared, false, BrowserLoginHooks<Core>{}).has_value());
  EXPECT_EQ(shared->state.login_attempt_id, std::optional<std::string>("current"));
  EXPECT_EQ(shared->state.snapshot.browser_login->phase, "waiting");

  // Signed in: the other kind is refused and nothing changes.
  shared->state.account.refresh_token = "rt";
  // The running attempt is a plain sign-in and this call asks for registration, so the shortcut
  // for the same kind does not apply and the signed-in check decides.
  EXPECT_EQ(begin_login_attempt(shared, true, BrowserLoginHooks<Core>{}).error().message, "请先退出当前账号");
  // The refusal comes before the running attempt is given up, so its id and its kind survive.
  EXPECT_EQ(shared->state.login_attempt_id, std::optional<std::string>("current"));
  EXPECT_FALSE(shared->state.snapshot.browser_login->registration);
}

TEST(PlanNotice, OnlyWhenAnActivePlanStopsBeingActive) {
  const json::value active = json::object{{"status", "active"}};
  struct Case {
    const char* name;
    std::optional<json::value> previous;
    json::value current;
    std::optional<std::string_view> body;
  };
  // A notice needs a previous status of exactly "active" and a current one that differs. Expired
  // and used-up traffic have their own texts; any other current value, even a malformed one,
  // counts as a changed plan. Without a previous value, as on the first refresh, there is nothing
  // to compare and no notice.
  const std::vector<Case> cases = {
      {"expired", active, json::object{{"status", "expired"}}, kPlanExpiredBody},
      {"traffic", active, json::object{{"status", "traffic_exhausted"}}, kPlanTrafficBody},
      {"no plan", active, json::object{{"status", "no_plan"}}, kPlanChangedBody},
      {"status missing", active, json::object{}, kPlanChangedBody},
      {"status not text", active, json::object{{"status", 1}}, kPlanChangedBody},
      {"not an object", active, json::value("active"), kPlanChangedBody},
      {"still active", active, active, std::nullopt},
      {"first refresh", std::nullopt, json::object{{"status", "expired"}}, std::nullopt},
      {"was expired", json::value(json::object{{"status", "expired"}}), json::object{{"status", "no_plan"}},
       std::nullopt},
      {"case matters", json::value(json::object{{"status", "Active"}}), json::object{{"status", "expired"}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_notification_body(c.previous, c.current), c.body) << c.name;
}

TEST(ConfigDownload, EntityTagAndDueRules) {
  // Builds a reply with the given ETag header, or with no such header for nullopt.
  auto tag_of = [](std::optional<std::string> value) {
    http::Response response;
    if (value) response.headers.push_back({"ETag", *value});
    return config_entity_tag(response);
  };
  EXPECT_EQ(tag_of("\"abc\""), "abc");
  // Every quote at either end is stripped, not just one pair.
  EXPECT_EQ(tag_of("\"\"abc\"\""), "abc");
  EXPECT_EQ(tag_of("abc"), "abc");
  // A weak tag begins with W, so only its closing quote is at an end. The inner quote stays and
  // the result is W/"abc.
  EXPECT_EQ(tag_of("W/\"abc\""), "W/\"abc");
  EXPECT_EQ(tag_of("a\tb"), "a\tb");
  // One byte outside ASCII discards the whole tag, with the same empty result as a missing header.
  // A tab, as above, is kept.
  EXPECT_EQ(tag_of("ab\xc3\xa9"), "");
  EXPECT_EQ(tag_of(std::nullopt), "");

  struct Case {
    const char* name;
    bool manual;
    bool running;
    std::optional<std::uint64_t> marker;
    std::uint64_t now;
    bool due;
  };
  // With an interval of 3600 seconds and a marker of 1000, a download is due from 4600 on: 4599
  // leaves 3599 seconds, one too few. A manual request, a stopped engine or a missing marker makes
  // it due at once. So does a marker later than now, which avoids waiting until the clock has
  // caught up with it.
  const std::vector<Case> cases = {
      {"fresh, running", false, true, 1000, 1100, false},
      {"manual", true, true, 1000, 1100, true},
      {"no engine", false, false, 1000, 1100, true},
      {"no marker", false, true, std::nullopt, 1100, true},
      {"clock went back", false, true, 2000, 1999, true},
      {"interval reached", false, true, 1000, 4600, true},
      {"one second short", false, true, 1000, 4599, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_download_due(c.manual, c.running, c.marker, 3600, c.now), c.due) << c.name;
  }
}

}  // namespace
}  // namespace vellmora::service
