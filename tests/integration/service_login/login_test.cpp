// The browser sign-in against the service double: the attempt's requests,
// its phases in the snapshot, every way it fails, and what happens to an
// attempt that is cancelled or replaced while the task is under way.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fifo_mutex.hpp"
#include "doubles/service/service_env.hpp"
#include "service/browser_login.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;
using platform::CredentialOutcome;
using testing::kPrimaryHost;
using testing::kPrimaryOrigin;
using testing::ServiceDouble;
using testing::ServiceWorld;

// The login code under test works on this state through its template parameter. An attempt shows
// in three places: snapshot.browser_login holds the phase and the error for display,
// login_attempt_id marks the attempt that is still wanted, and pending_login holds its request id.
// A finished, failed or cancelled attempt has to leave the last two empty, while an error stays
// readable in the snapshot.
struct Core {
  AppSnapshot snapshot;
  AccountService account;
  std::optional<std::string> login_attempt_id;
  std::shared_ptr<PendingLogin> pending_login;
  // Counts calls of the sync_subscription hook: 1 after a completed login, still 0 when the
  // credential store refuses the save.
  int refreshed = 0;
  int shown = 0;
};

// Joins the state to the mutex that guards it. It is held by shared_ptr because
// begin_login_attempt returns while its task goes on, and the task and the test thread both need
// the object.
struct SharedCore {
  FifoMutex mutex;
  Core state;
  explicit SharedCore(Core initial) : state(std::move(initial)) {}
};

const char* kStart = "/api/v1/auth/browser/start";
const char* kPoll = "/api/v1/auth/browser/poll";
const char* kCancel = "/api/v1/auth/browser/cancel";

// Two kinds of time run here. The login task pauses on world->clock, which moves when a test
// advances it, while the wait helpers sleep in real time until the task's effects show in the core
// or in the double's log. A test therefore alternates: advance the clock, then wait for the
// result.
class BrowserSignIn : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    double_->health(kPrimaryHost);
    // These are defaults. A test that routes the same path again gets its own reply from then on,
    // so overrides must come before the request they are meant for.
    double_->route("*", "POST", kStart, {json::object{{"handler", "browser_start"}}});
    double_->route("*", "POST", kPoll, {json::object{{"handler", "browser_poll"}}});
    double_->route("*", "POST", kCancel, {json::object{{"handler", "browser_cancel"}}});
    double_->route("*", "POST", "/api/v1/auth/logout", {json::object{{"handler", "auth_logout"}}});
    core = std::make_shared<SharedCore>(Core{.snapshot = default_snapshot(),
                                             .account = world->account(),
                                             .login_attempt_id = {},
                                             .pending_login = {}});
    // The task calls this from its own thread and reopen_login_attempt calls it with core->mutex
    // held, so it must not lock the core. It uses opened_mutex instead.
    hooks.open_browser = [this](std::string_view url) -> std::expected<void, std::string> {
      std::lock_guard guard(opened_mutex);
      // The address is recorded before the failure is decided, so a browser that did not open
      // still counts as one entry in opened.
      opened.emplace_back(url);
      if (browser_fails) return std::unexpected(std::string("no browser"));
      return {};
    };
    hooks.sync_subscription = [](Core& c) -> Result<void> {
      ++c.refreshed;
      return {};
    };
    hooks.show_main_window = [](Core& c) { ++c.shown; };
  }
  // The hooks capture this, so a task must not go on using them once the fixture is gone. Clearing
  // the attempt id tells the task that it is no longer wanted, and moving the clock wakes it so
  // that it can notice.
  void TearDown() override {
    // Let a task that is still polling end at its next step.
    {
      std::unique_lock lock(core->mutex);
      core->state.login_attempt_id.reset();
    }
    for (int i = 0; i < 5; ++i) world->clock.advance(std::chrono::seconds(3));
    // Goes on while something still sleeps, for at most 40 rounds of 25 ms, about one second of
    // real time.
    for (int i = 0; i < 40 && world->clock.sleepers() > 0; ++i) {
      world->clock.advance(std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A task that is between two pauses, for instance inside a request, is not counted as a
    // sleeper, so it gets a last 200 ms to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Takes core->mutex itself and gives it back on return. A test that already holds the lock has
  // to call begin_login_attempt directly.
  Result<void> begin(bool registration) {
    std::unique_lock lock(core->mutex);
    return begin_login_attempt(core, registration, hooks);
  }
  // Waits (real time) until `check` holds on the locked core.
  bool wait_core(const std::function<bool(Core&)>& check) {
    // Gives up after 400 rounds of 25 ms, about 10 seconds. The lock is taken anew in each round
    // and released before the sleep, otherwise the task could not make the change that is waited
    // for.
    for (int i = 0; i < 400; ++i) {
      {
        std::unique_lock lock(core->mutex);
        if (check(core->state)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Tests the optional before reading it, because no login state exists before an attempt or after
  // a successful one. It sees the phase of the moment, so a phase that comes and goes between two
  // looks can be missed.
  bool wait_phase(const std::string& phase) {
    return wait_core([&](Core& c) { return c.snapshot.browser_login && c.snapshot.browser_login->phase == phase; });
  }
  // Counts requests to the primary host and accepts more than asked for; a test that needs an
  // exact number checks the size afterwards. True means that the request was logged, not that the
  // task has handled its answer.
  bool wait_requests(const char* path, std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      if (double_->requests_to(kPrimaryHost, path).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // One 3-second pause of the task, once it sleeps.
  void next_poll() {
    // Waits for the sleeper first so that the three seconds fall inside the task's pause. On a
    // timeout the assertion leaves this helper, not the calling test.
    ASSERT_TRUE(world->clock.wait_for_sleepers(1));
    world->clock.advance(std::chrono::seconds(3));
  }
  // Returns a copy, so callers can compare it without holding the lock. Without a login state it
  // returns a default one, whose error is empty.
  BrowserLoginState shown() {
    std::unique_lock lock(core->mutex);
    return core->state.snapshot.browser_login.value_or(BrowserLoginState{});
  }
  // The log keeps a body as text, so it is parsed here. A missing key and a value that is not a
  // string both give an empty string; a body that is not JSON throws.
  static std::string body_field(const json::value& request, const char* key) {
    auto body = json::parse(request.at("body").as_string());
    const auto* value = body.as_object().if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
  }

  std::unique_ptr<ServiceWorld> world;
  std::shared_ptr<SharedCore> core;
  BrowserLoginHooks<Core> hooks;
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  // Atomic because the test thread changes it while the task's thread may be reading it in the
  // hook.
  std::atomic<bool> browser_fails = false;
};

TEST_F(BrowserSignIn, CompletesAfterTheBrowserConfirms) {
  double_->route("*", "POST", kStart, {json::object{{"handler", "browser_start"}, {"expires_in", 900}}});
  ASSERT_TRUE(begin(false).has_value());
  EXPECT_EQ(shown(), (BrowserLoginState{false, "starting", std::nullopt, std::nullopt}));
  ASSERT_TRUE(wait_phase("waiting"));
  // expires_in 900 is capped at 300 seconds.
  EXPECT_EQ(shown(), (BrowserLoginState{false, "waiting", world->now() + 300, std::nullopt}));

  auto starts = double_->requests_to(kPrimaryHost, kStart);
  ASSERT_EQ(starts.size(), 1u);
  const auto start = json::parse(starts[0].at("body").as_string());
  const std::string secret(start.at("secret").as_string());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(start.at("device").at("name"), "维尔莫拉 · windows");
  EXPECT_EQ(ServiceDouble::header_of(starts[0], "X-Device-ID"), "");
  EXPECT_EQ(ServiceDouble::header_of(starts[0], "Authorization"), "");
  EXPECT_EQ(ServiceDouble::header_of(starts[0], "Accept"), "application/json");

  std::string request_id;
  {
    // The id is copied out under the lock; the expected address and the later confirmation both
    // need it.
    std::unique_lock lock(core->mutex);
    ASSERT_TRUE(core->state.pending_login);
    request_id = core->state.pending_login->request_id;
  }
  {
    std::lock_guard guard(opened_mutex);
    // The id stands behind the '#', and a browser does not send that part of an address to the
    // server. For a plain login nothing follows the id; a registration adds "&flow=register".
    EXPECT_EQ(opened, std::vector<std::string>{std::string(kPrimaryOrigin) + "/desktop/login#request_id=" + request_id});
  }

  next_poll();
  ASSERT_TRUE(wait_requests(kPoll, 1));
  // The double logs a poll before it answers it: the browser confirms only
  // once the task has had its "pending" and sleeps again.
  ASSERT_TRUE(world->clock.wait_for_sleepers(1));
  // Compared without gtest printing them: secrets and tokens never reach a log.
  EXPECT_TRUE(body_field(double_->requests_to(kPrimaryHost, kPoll)[0], "secret") == secret)
      << "the poll does not carry the attempt's secret";
  double_->control("POST", "/browser/complete", json::object{{"request_id", request_id}});
  next_poll();
  // Waits for logged_in and not for a phase, because success removes browser_login altogether and
  // leaves no phase to look for.
  ASSERT_TRUE(wait_core([](Core& c) { return c.snapshot.logged_in; }));

  std::unique_lock lock(core->mutex);
  EXPECT_FALSE(core->state.snapshot.browser_login);
  EXPECT_FALSE(core->state.login_attempt_id);
  EXPECT_FALSE(core->state.pending_login);
  EXPECT_EQ(core->state.refreshed, 1);
  EXPECT_EQ(core->state.shown, 1);
  EXPECT_FALSE(core->state.account.refresh_token.empty());
  auto saved = world->store.secret(kCredentialService, kCredentialUser);
  ASSERT_TRUE(saved);
  // The stored secret is a text that contains the token among other things, hence the search. It
  // shows that the saved token and the one in memory are the same.
  EXPECT_NE(saved->find(core->state.account.refresh_token), std::string::npos);
}

TEST_F(BrowserSignIn, StartFailuresEndTheAttemptWithTheirMessage) {
  struct Case {
    const char* name;
    json::object start;
    std::string message;
  };
  // The 404 has its own message whatever its code, while the 429 is worded by its code. Both bad
  // ids have 26 characters, like the id accepted in WithoutExpiresInTheFirstCheckExpires, so what
  // fails them is their letters: lower case in one, a leading U in the other.
  const std::vector<Case> cases = {
      {"404", json::object{{"status", 404}, {"json", json::object{{"code", "X"}}}},
       "账户服务尚未支持浏览器登录，请稍后再试"},
      {"error reply", json::object{{"status", 429}, {"json", json::object{{"code", "RATE_LIMITED"}}}},
       "操作过于频繁，请稍后重试"},
      {"lower-case id",
       json::object{{"json", json::object{{"data", json::object{{"request_id", "0123456789abcdefghjkmnpqrs"},
                                                               {"expires_in", 300}}}}}},
       "授权响应不完整，请重新登录"},
      {"id with U",
       json::object{{"json", json::object{{"data", json::object{{"request_id", "U123456789ABCDEFGHJKMNPQRS"}}}}}},
       "授权响应不完整，请重新登录"},
      {"data not an object", json::object{{"json", json::object{{"data", "x"}}}}, "授权响应不完整，请重新登录"},
  };
  for (const auto& c : cases) {
    double_->route("*", "POST", kStart, {c.start});
    // Started as a registration, so that the comparison below also shows the flag surviving into
    // the error state.
    ASSERT_TRUE(begin(true).has_value()) << c.name;
    ASSERT_TRUE(wait_phase("error")) << c.name;
    EXPECT_EQ(shown(), (BrowserLoginState{true, "error", std::nullopt, c.message})) << c.name;
    std::unique_lock lock(core->mutex);
    EXPECT_FALSE(core->state.login_attempt_id) << c.name;
    EXPECT_FALSE(core->state.pending_login) << c.name;
    // Clears the old error so that an "error" seen in the next round belongs to that round. The
    // lock ends with the loop body, before the next begin takes it.
    core->state.snapshot.browser_login.reset();
  }
  // Checked once after the loop, which covers all the cases: a failed start neither opens a
  // browser nor polls.
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(double_->requests_to(kPrimaryHost, kPoll).empty());
}

TEST_F(BrowserSignIn, NoConnectionIsANetworkError) {
  double_->route("*", "POST", kStart, {json::object{{"close_before_headers", true}}});
  ASSERT_TRUE(begin(false).has_value());
  ASSERT_TRUE(wait_phase("error"));
  const auto message = shown().error.value_or("");
  // Looks for the opening of the bracketed code and not for a whole message, so the test does not
  // depend on which network code the broken connection is given.
  EXPECT_NE(message.find("（NETWORK_"), std::string::npos) << message;
}

TEST_F(BrowserSignIn, PollOutcomes) {
  struct Case {
    const char* name;
    json::object reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other 503 code", json::object{{"status", 503}, {"json", json::object{{"code", "RATE_LIMITED"}}}},
       "操作过于频繁，请稍后重试"},
      {"cancelled in the browser",
       json::object{{"status", 400}, {"json", json::object{{"code", "AUTH_BROWSER_CANCELLED"}}}},
       "已在浏览器取消授权，请重新登录"},
      {"other phase", json::object{{"json", json::object{{"data", json::object{{"phase", "done"}}}}}},
       "授权响应不完整，请重新登录"},
      {"complete without tokens",
       json::object{{"json", json::object{{"data", json::object{{"phase", "complete"}, {"tokens", "x"}}}}}},
       "授权响应不完整，请重新登录"},
      {"no JSON", json::object{{"body", "<html>"}, {"content_type", "text/html"}}, "授权响应不完整，请重新登录"},
  };
  for (const auto& c : cases) {
    // Without this the polls and cancels of the case before would satisfy the waits for one
    // request below.
    double_->clear_log();
    // The first poll is "busy", which only means "wait".
    double_->route("*", "POST", kPoll,
                   {json::object{{"status", 503}, {"json", json::object{{"code", "AUTH_BROWSER_BUSY"}}}}, c.reply});
    ASSERT_TRUE(begin(false).has_value()) << c.name;
    ASSERT_TRUE(wait_phase("waiting")) << c.name;
    next_poll();
    ASSERT_TRUE(wait_requests(kPoll, 1)) << c.name;
    EXPECT_TRUE(wait_core([](Core& c2) { return c2.snapshot.browser_login->phase == "waiting"; }));
    // next_poll needs a sleeping task, so it also shows that the busy answer did not end the
    // attempt. The poll it sets off gets the case's own reply, the second in the route's list.
    next_poll();
    ASSERT_TRUE(wait_phase("error")) << c.name;
    EXPECT_EQ(shown().error, std::optional<std::string>(c.message)) << c.name;
    // The attempt is cancelled at the service.
    EXPECT_TRUE(wait_requests(kCancel, 1)) << c.name;
    std::unique_lock lock(core->mutex);
    EXPECT_FALSE(core->state.login_attempt_id) << c.name;
    EXPECT_FALSE(core->state.pending_login) << c.name;
  }
}

TEST_F(BrowserSignIn, WithoutExpiresInTheFirstCheckExpires) {
  double_->route("*", "POST", kStart,
                 {json::object{{"json", json::object{{"data", json::object{{"request_id", "0123456789ABCDEFGHJKMNPQRS"}}}}}}});
  ASSERT_TRUE(begin(false).has_value());
  ASSERT_TRUE(wait_phase("waiting"));
  // A missing expires_in counts as 0 seconds, so the attempt expires at the moment it starts.
  // After the three-second pause the clock stands at expires_at + 3, and the expiry is tested
  // before a poll is sent, which is why the poll log stays empty.
  EXPECT_EQ(shown().expires_at, std::optional<std::uint64_t>(world->now()));
  next_poll();
  ASSERT_TRUE(wait_phase("error"));
  EXPECT_EQ(shown().error, std::optional<std::string>("浏览器授权已过期，请重新登录"));
  EXPECT_TRUE(double_->requests_to(kPrimaryHost, kPoll).empty());
}

TEST_F(BrowserSignIn, CancelDuringTheStartCancelsTheFreshRequest) {
  double_->route("*", "POST", kStart, {json::object{{"handler", "browser_start"}, {"delay", 0.5}}});
  {
    // AppCore stays locked from the begin to the cancel: the task cannot act
    // on the start's answer before the cancel, however late this thread runs.
    std::unique_lock lock(core->mutex);
    ASSERT_TRUE(begin_login_attempt(core, false, hooks).has_value());
    // Waiting with the core locked works because this helper looks at the double's log and never
    // at the core.
    ASSERT_TRUE(wait_requests(kStart, 1));
    cancel_login_attempt(core->state);
  }
  ASSERT_TRUE(wait_requests(kCancel, 1));
  // The double lists the ids it issued. The client learns its id from the delayed answer, after
  // the cancel, so a cancel request naming that id proves the late answer was still read and then
  // given up.
  const auto order = double_->control("GET", "/browser").at("order").as_array();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(body_field(double_->requests_to(kPrimaryHost, kCancel)[0], "request_id"),
            std::string(order[0].as_string()));
  // Time for a task that wrongly went on to open the browser or fill the state before the checks
  // that it did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::unique_lock lock(core->mutex);
  EXPECT_FALSE(core->state.snapshot.browser_login);
  EXPECT_FALSE(core->state.pending_login);
  EXPECT_TRUE(opened.empty());
}

TEST_F(BrowserSignIn, TokensOfAPollThatOutlivedItsAttemptAreRevoked) {
  // The cancel below must land while the poll is under way: the double holds
  // its answer long enough for a slow test thread to get there first.
  double_->route("*", "POST", kPoll, {json::object{{"handler", "browser_poll"}, {"delay", 3.0}}});
  ASSERT_TRUE(begin(false).has_value());
  ASSERT_TRUE(wait_phase("waiting"));
  // Confirmed before the poll goes out, so the held answer already carries tokens. They are taken
  // from the double here because the client must never keep them.
  auto done = double_->control("POST", "/browser/complete");
  const std::string refresh(done.at("tokens").at("refresh_token").as_string());
  next_poll();
  ASSERT_TRUE(wait_requests(kPoll, 1));
  {
    std::unique_lock lock(core->mutex);
    cancel_login_attempt(core->state);
  }
  // The cancel came too late to stop the tokens from being issued. They belong to nobody now, so
  // the task has to log them out and not just drop them.
  ASSERT_TRUE(wait_requests("/api/v1/auth/logout", 1));
  EXPECT_TRUE(body_field(double_->requests_to(kPrimaryHost, "/api/v1/auth/logout")[0], "refresh_token") == refresh)
      << "the logout does not name the token issued to the abandoned attempt";
  auto tokens = double_->control("GET", "/tokens");
  EXPECT_TRUE(tokens.at("refresh").at(refresh).at("revoked").as_bool());
  std::unique_lock lock(core->mutex);
  EXPECT_FALSE(core->state.snapshot.logged_in);
  EXPECT_TRUE(core->state.account.refresh_token.empty());
  EXPECT_FALSE(world->store.secret(kCredentialService, kCredentialUser));
}

TEST_F(BrowserSignIn, ABrowserThatDoesNotOpenLeavesTheAttemptWaitingUntilReopened) {
  // Set before the attempt begins, since the task reads it as soon as the start has been answered.
  browser_fails = true;
  ASSERT_TRUE(begin(true).has_value());
  ASSERT_TRUE(wait_phase("waiting"));
  EXPECT_EQ(shown().error, std::optional<std::string>("浏览器未能打开，请点击“重新打开浏览器”"));
  browser_fails = false;
  std::unique_lock lock(core->mutex);
  ASSERT_TRUE(reopen_login_attempt(core->state, hooks.open_browser).has_value());
  EXPECT_EQ(core->state.snapshot.browser_login->error, std::nullopt);
  EXPECT_EQ(core->state.snapshot.browser_login->phase, "waiting");
  // Taken after the reopen, because the hook locks the same non-recursive mutex on this very
  // thread. The order is core first, then opened_mutex.
  std::lock_guard guard(opened_mutex);
  ASSERT_EQ(opened.size(), 2u);
  // Reopening uses the address of the running request again; it does not start a new one.
  EXPECT_EQ(opened[0], opened[1]);
  EXPECT_TRUE(opened[1].ends_with("&flow=register"));
}

TEST_F(BrowserSignIn, AnAttemptOfTheOtherKindReplacesTheRunningOne) {
  ASSERT_TRUE(begin(false).has_value());
  ASSERT_TRUE(wait_phase("waiting"));
  std::string first_id;
  {
    std::unique_lock lock(core->mutex);
    first_id = core->state.pending_login->request_id;
  }
  // The same kind again changes nothing.
  ASSERT_TRUE(begin(false).has_value());
  EXPECT_EQ(double_->requests_to(kPrimaryHost, kStart).size(), 1u);

  ASSERT_TRUE(begin(true).has_value());
  EXPECT_EQ(shown(), (BrowserLoginState{true, "starting", std::nullopt, std::nullopt}));
  ASSERT_TRUE(wait_requests(kCancel, 1));
  EXPECT_EQ(body_field(double_->requests_to(kPrimaryHost, kCancel)[0], "request_id"), first_id);
  // The replaced attempt was "waiting" too, so the registration flag is needed to tell the new one
  // apart.
  ASSERT_TRUE(wait_core([](Core& c) {
    return c.snapshot.browser_login->phase == "waiting" && c.snapshot.browser_login->registration;
  }));
  // Both tasks sleep; the old one ends at its next step without a poll.
  ASSERT_TRUE(world->clock.wait_for_sleepers(2));
  world->clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(wait_requests(kPoll, 1));
  // Leaves time for a second poll to reach the log; without it the count of one could be read too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto polls = double_->requests_to(kPrimaryHost, kPoll);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_NE(body_field(polls[0], "request_id"), first_id);
  EXPECT_EQ(shown().phase, "waiting");
}

TEST_F(BrowserSignIn, ALoginTheStoreRefusesIsNotKept) {
  ASSERT_TRUE(begin(false).has_value());
  ASSERT_TRUE(wait_phase("waiting"));
  // Queues a failure for the next write to the store. It has to be in place before the poll that
  // brings the tokens, because that poll leads straight to the save.
  world->store.state().next_write.push_back(CredentialOutcome::failure);
  double_->control("POST", "/browser/complete");
  next_poll();
  ASSERT_TRUE(wait_phase("error"));
  EXPECT_EQ(shown().error, std::optional<std::string>("无法安全保存登录，请解锁系统凭据库后重新登录"));
  std::unique_lock lock(core->mutex);
  EXPECT_FALSE(core->state.snapshot.logged_in);
  EXPECT_TRUE(core->state.account.refresh_token.empty());
  EXPECT_EQ(core->state.refreshed, 0);
}

}  // namespace
}  // namespace vellmora::service

namespace vellmora::service {
namespace {

TEST_F(BrowserSignIn, TokensWithARepeatedKeyAreNotSaved) {
  // Written as raw text because a json::object holds a key just once. The repeated refresh_token
  // leaves open whether r1 or r2 counts, so the whole reply is refused.
  double_->route("*", "POST", kPoll,
                 {json::object{{"body", R"({"data":{"phase":"complete","tokens":{"access_token":"a",)"
                                        R"("refresh_token":"r1","refresh_token":"r2","expires_in":60}}})"}}});
  ASSERT_TRUE(begin(false).has_value());
  ASSERT_TRUE(wait_phase("waiting"));
  next_poll();
  ASSERT_TRUE(wait_phase("error"));
  EXPECT_EQ(shown().error, std::optional<std::string>("登录响应不完整"));
  std::unique_lock lock(core->mutex);
  EXPECT_FALSE(core->state.snapshot.logged_in);
  EXPECT_TRUE(core->state.account.refresh_token.empty());
  EXPECT_FALSE(world->store.secret(kCredentialService, kCredentialUser));
}

}  // namespace
}  // namespace vellmora::service
