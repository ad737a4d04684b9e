// The subscription refresh against the service double, with a stand-in
// engine state and engine operations that record what they were asked.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/fifo_mutex.hpp"
#include "doubles/service/service_env.hpp"
#include "records/writers.hpp"
#include "service/notices.hpp"
#include "service/subscription.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;
using testing::kPanelHost;
using testing::kPrimaryHost;
using testing::ServiceDouble;
using testing::ServiceWorld;

// These structs stand in for the application's own state. sync_subscription works on whatever core
// type it is given and reaches the state by member name, so a member it uses cannot be renamed
// here alone.
struct Nodes {
  // Goes up by 2 for a refresh that tries the download, whether it succeeds or fails, and stays
  // put when the download is not due.
  std::uint64_t revision = 0;
  bool loading = false;
  std::optional<std::string> error;
  // Time of the last configuration that was applied, on the world's clock. Empty means that a
  // download is due; a failed download leaves it empty, and stopping the connection clears it.
  std::optional<std::uint64_t> subscription_synced_at;
  std::uint64_t subscription_interval_seconds = 3600;
};
struct Routing {
  engine::RoutingSettings settings;
  std::vector<std::string> targets;
  std::optional<std::string> error;
  // When set, a downloaded configuration is still checked and its targets are stored, but it is
  // not applied.
  bool load_failed = false;
};
struct Engine {
  Nodes nodes;
  std::optional<int> process;  // stands for the management process
  Routing routing;
  std::filesystem::path data_dir;
  std::optional<std::string> core_config;
  std::optional<std::filesystem::path> core_binary;
};
// The mutex guards state. Tests read state without it once sync_subscription has returned; the
// test that runs a refresh on a second thread has to hold it.
struct SharedEngine {
  FifoMutex mutex;
  Engine state;
};
struct Core {
  AppSnapshot snapshot;
  AccountService account;
  std::filesystem::path data_dir;
  std::filesystem::path core_binary;
  std::shared_ptr<SharedEngine> engine;
  // While true, a refresh still fetches the plan but leaves the configuration alone.
  std::shared_ptr<std::atomic<bool>> update_busy;
};

const char* kSubscription = "/api/v1/user/subscription";
const char* kProfile = "/api/v1/user/profile";
// The route is registered with the full query, while downloads() counts by the path without it.
const char* kConfigTarget = "/api/v1/client/config?format=mihomo&delivery=inline";
const std::string kConfig = "proxies:\n  - name: A\n    type: ss\n";

json::object plan(const char* status) {
  return json::object{{"json", json::object{{"data", json::object{{"status", status}, {"plan", "月付"}}}}},
                      {"bearer", true}};
}

// The tag goes into the ETag header exactly as given, quotes included, so callers decide on the
// quoting. With no tag the header is left out altogether.
json::object config_reply(const std::string& text, std::optional<std::string> tag) {
  json::array headers;
  if (tag) headers.push_back(json::array{"ETag", *tag});
  return json::object{{"body", text}, {"content_type", "text/yaml"}, {"headers", headers}, {"bearer", true}};
}

json::object with_delay(json::object reply, double seconds) {
  reply["delay"] = seconds;
  return reply;
}

// Sets up a signed-in core with an active plan, a profile and a configuration whose tag matches,
// so a plain refresh succeeds. A test then replaces one route or sets one of the error members,
// and reads the effect from the snapshot, the engine state and the counters. The lambdas in ops
// and the notifier pointer refer to this fixture, so ops must not outlive it.
class SubscriptionRefresh : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
    double_->health(kPrimaryHost);
    // The primary host is also healthy and comes first, so requests() can count on that host
    // alone.
    double_->health(kPanelHost);
    double_->route("*", "POST", "/api/v1/auth/refresh", {json::object{{"handler", "auth_refresh"}}});
    double_->route("*", "POST", "/api/v1/auth/logout", {json::object{{"handler", "auth_logout"}}});
    double_->route("*", "GET", kSubscription, {plan("active")});
    double_->route("*", "GET", kProfile,
                   {json::object{{"json", json::object{{"data", json::object{{"email", "a@b.test"}}}}},
                                 {"bearer", true}}});
    serve_config(kConfig, "\"" + sha256_hex(kConfig) + "\"");

    // Designated initializers have to follow the order in which Core declares its members.
    core = std::make_unique<Core>(Core{.snapshot = default_snapshot(),
                                       .account = world->account(),
                                       .data_dir = world->data_dir(),
                                       .core_binary = world->data_dir() / "mihomo",
                                       .engine = std::make_shared<SharedEngine>(),
                                       .update_busy = std::make_shared<std::atomic<bool>>(false)});
    auto issued = double_->issue_tokens(core->account.device_id);
    world->store.set_secret(kCredentialService, kCredentialUser,
                            R"({"refresh_token":")" + std::string(issued.at("refresh_token").as_string()) +
                                R"(","device_id":")" + core->account.device_id + R"("})");
    ASSERT_EQ(read_saved_login(core->account), Result<bool>(true));

    ops.check_engine_exited = [this](Engine&) { ++exit_checks; };
    // The names returned here end up in routing.targets, which is how the tests see that the check
    // ran.
    ops.check_subscription_config = [this](std::string_view) -> std::expected<std::vector<std::string>, std::string> {
      if (config_error) return std::unexpected(*config_error);
      return std::vector<std::string>{"Auto", "A"};
    };
    ops.apply_engine = [this](engine::RoutingSettings settings, Engine& engine) -> std::expected<void, std::string> {
      // Recorded before the error check, so applied counts attempts and not successes.
      applied.push_back(settings);
      if (apply_error) return std::unexpected(*apply_error);
      engine.process = 1;
      return {};
    };
    ops.stop_connection = [this](Core& c) -> Result<void> {
      // Counted before the error check for the same reason. A failing stop leaves the process and
      // the sync marker as they were, while a successful one clears both, which makes the next
      // download due.
      ++stops;
      if (stop_error) return std::unexpected(*stop_error);
      c.engine->state.process.reset();
      c.engine->state.nodes.subscription_synced_at.reset();
      return {};
    };
    ops.notifier = &notifier;
  }

  void serve_config(const std::string& text, std::optional<std::string> tag) {
    // Registering the target again replaces the earlier reply, so a test can override the one from
    // SetUp.
    double_->route("*", "GET", kConfigTarget, {config_reply(text, std::move(tag))});
  }
  std::size_t requests(const char* path) { return double_->requests_to(kPrimaryHost, path).size(); }
  std::size_t downloads() { return requests("/api/v1/client/config"); }
  Engine& engine() { return core->engine->state; }

  std::unique_ptr<ServiceWorld> world;
  std::unique_ptr<Core> core;
  SubscriptionOps<Core> ops;
  platform::FakeNotifier notifier;
  int exit_checks = 0;
  int stops = 0;
  std::vector<engine::RoutingSettings> applied;
  std::optional<std::string> config_error;
  std::optional<std::string> apply_error;
  std::optional<AppError> stop_error;
};

// The second argument marks a manual refresh. Unattended, being signed out is no error and the
// stale logged_in flag is just corrected; a manual refresh tells the user to sign in.
TEST_F(SubscriptionRefresh, SignedOutFetchesNothing) {
  ASSERT_TRUE(clear_saved_login(core->account).has_value());
  core->snapshot.logged_in = true;
  EXPECT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_FALSE(core->snapshot.logged_in);
  EXPECT_EQ(sync_subscription(*core, true, ops).error(), (AppError{"LOCAL_ERROR", "请先登录账号"}));
  EXPECT_TRUE(double_->log().empty());
}

TEST_F(SubscriptionRefresh, AnActivePlanDownloadsAppliesAndThenWaitsForTheInterval) {
  // Set to something recognisable, so the check on applied[0] shows that the current settings are
  // handed to the engine.
  engine().routing.settings.mode = engine::RoutingMode::global;
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  const auto now = world->now();
  EXPECT_TRUE(core->snapshot.logged_in);
  EXPECT_EQ(core->snapshot.subscription->at("status"), "active");
  EXPECT_EQ(core->snapshot.synced_at, std::optional<std::uint64_t>(now));
  EXPECT_EQ(core->snapshot.profile->at("email"), "a@b.test");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(engine().core_config, std::optional<std::string>(kConfig));
  EXPECT_EQ(engine().data_dir, world->data_dir());
  EXPECT_EQ(engine().core_binary, std::optional<std::filesystem::path>(world->data_dir() / "mihomo"));
  EXPECT_EQ(engine().routing.targets, (std::vector<std::string>{"Auto", "A"}));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].mode, engine::RoutingMode::global);
  // The virtual clock has not moved during the refresh, so the marker can be compared for
  // equality.
  EXPECT_EQ(engine().nodes.subscription_synced_at, std::optional<std::uint64_t>(now));
  EXPECT_EQ(engine().nodes.revision, 2u);
  EXPECT_FALSE(engine().nodes.loading);
  EXPECT_FALSE(engine().nodes.error);
  EXPECT_TRUE(notifier.shown.empty());

  // 100 s later with the engine running: the plan only.
  world->clock.advance(std::chrono::seconds(100));
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(requests(kSubscription), 2u);
  // The profile is not fetched again once the snapshot has one.
  EXPECT_EQ(requests(kProfile), 1u);
  EXPECT_EQ(engine().nodes.revision, 2u);
  // The check for an exited engine runs on each refresh, also when nothing is downloaded.
  EXPECT_EQ(exit_checks, 2);

  // The manual refresh always downloads.
  ASSERT_TRUE(sync_subscription(*core, true, ops).has_value());
  EXPECT_EQ(downloads(), 2u);

  // A marker in the future (the clock went back) is due.
  engine().nodes.subscription_synced_at = world->now() + 1000;
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(downloads(), 3u);

  // The interval passed.
  world->clock.advance(std::chrono::seconds(3600));
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(downloads(), 4u);
}

// The notice depends on the change from a recorded active plan to an inactive one, while the stop
// depends only on the plan being inactive. That is why the two counters drift apart.
TEST_F(SubscriptionRefresh, APlanThatStopsBeingActiveNotifiesOnceAndStopsEveryTime) {
  double_->route("*", "GET", kSubscription, {plan("expired")});
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_TRUE(notifier.shown.empty());  // nothing recorded before
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(downloads(), 0u);

  // A route gives its replies in order and then repeats the last. The calls below see active,
  // expired and expired again: the first stops nothing, the second notifies and stops, the third
  // only stops.
  double_->route("*", "GET", kSubscription, {plan("active"), plan("expired")});
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  ASSERT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(notifier.shown[0].first, "维尔莫拉 · 套餐提醒");
  EXPECT_EQ(notifier.shown[0].second, "套餐已到期，连接已暂停。续费后即可重新连接。");
  EXPECT_EQ(stops, 2);
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(stops, 3);

  // An inactive plan is a normal outcome for an unattended refresh but an error for a manual one.
  EXPECT_EQ(sync_subscription(*core, true, ops).error(),
            (AppError{"LOCAL_ERROR", "套餐当前不可用，请检查流量和到期时间"}));
  stop_error = AppError{"LOCAL_ERROR", "无法恢复 Windows 代理"};
  // A stop that fails is reported even unattended, since the connection may then still be in
  // place.
  EXPECT_EQ(sync_subscription(*core, false, ops).error(), *stop_error);

  // A failed notification is not reported.
  stop_error.reset();
  notifier.fail = "no notification server";
  double_->route("*", "GET", kSubscription, {plan("active"), plan("traffic_exhausted")});
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_TRUE(sync_subscription(*core, false, ops).has_value());
}

// Runs each failure twice with the same reply. The unattended refresh returns success and leaves
// the message in the node and routing views; the manual one returns the message to its caller.
TEST_F(SubscriptionRefresh, DownloadFailuresShowInTheNodeViewAndReturnOnlyWhenManual) {
  const std::string tag = "\"" + sha256_hex(kConfig) + "\"";
  std::string upper = sha256_hex(kConfig);
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    json::object reply;
    std::string message;
  };
  // Takes the reply by value, so the changed copy leaves the caller's object untouched.
  auto with = [](json::object reply, const char* key, json::value value) {
    reply[key] = std::move(value);
    return reply;
  };
  // 4'194'305 is 4 * 1024 * 1024 + 1, and announcing it is enough for refusal although the body is
  // tiny. The upper-case tag has no quotes either, but another test has an unquoted lower-case tag
  // accepted, so the letter case is what fails here. An unknown code such as "X" gets the general
  // message.
  const std::vector<Case> cases = {
      {"announced over 4 MiB", with(config_reply(kConfig, tag), "length", 4'194'305), "配置过大"},
      {"cut body", with(config_reply(kConfig, tag), "announce_extra", 10), "配置下载中断"},
      {"no tag", config_reply(kConfig, std::nullopt), "配置完整性校验失败，请重试"},
      {"upper-case tag", config_reply(kConfig, upper), "配置完整性校验失败，请重试"},
      {"other text", config_reply(kConfig + "#", tag), "配置完整性校验失败，请重试"},
      {"refused", json::object{{"status", 403}, {"json", json::object{{"code", "X"}}}, {"bearer", true}},
       "服务暂时不可用，请稍后重试"},
  };
  for (const auto& c : cases) {
    double_->route("*", "GET", kConfigTarget, {c.reply});
    const auto before = engine().nodes.revision;
    ASSERT_TRUE(sync_subscription(*core, false, ops).has_value()) << c.name;
    EXPECT_EQ(engine().nodes.error, std::optional<std::string>(c.message)) << c.name;
    EXPECT_EQ(engine().routing.error, std::optional<std::string>(c.message)) << c.name;
    // Measured against the value before the call, because the manual refresh at the end of the
    // round raises the revision too.
    EXPECT_EQ(engine().nodes.revision, before + 2) << c.name;
    EXPECT_FALSE(engine().nodes.loading) << c.name;
    EXPECT_FALSE(engine().nodes.subscription_synced_at) << c.name;
    EXPECT_TRUE(core->snapshot.logged_in) << c.name;
    // sync_error stays empty because the plan was fetched; a failure of the configuration alone
    // belongs in the node view.
    EXPECT_EQ(core->snapshot.sync_error, std::nullopt) << c.name;
    EXPECT_EQ(sync_subscription(*core, true, ops).error().message, c.message) << c.name;
  }
  EXPECT_TRUE(applied.empty());
  // A failed download must not interrupt a connection that is already running.
  EXPECT_EQ(stops, 0);
}

// Walks through the steps after the download in their order: the check, then the state of the
// routing settings, then applying. Each part lets the refresh get one step further before it
// fails.
TEST_F(SubscriptionRefresh, ChecksOfTheAppliedConfiguration) {
  config_error = "订阅配置格式无效";
  EXPECT_EQ(sync_subscription(*core, true, ops).error(), (AppError{"LOCAL_ERROR", "订阅配置格式无效"}));
  // What the failed step had written stays.
  EXPECT_EQ(engine().core_config, std::optional<std::string>(kConfig));
  EXPECT_TRUE(applied.empty());

  config_error.reset();
  engine().routing.load_failed = true;
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(engine().nodes.error, std::optional<std::string>("分流设置文件无效，请在分流规则中确认并重新保存"));
  // The targets are filled although nothing was applied, so the check ran before load_failed was
  // looked at.
  EXPECT_EQ(engine().routing.targets, (std::vector<std::string>{"Auto", "A"}));
  EXPECT_TRUE(applied.empty());

  engine().routing.load_failed = false;
  apply_error = "内核启动失败，请检查网络和系统代理权限";
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(engine().routing.error, apply_error);
  // The marker is set only after a successful apply; otherwise the next refresh would wait out the
  // interval with no working configuration.
  EXPECT_FALSE(engine().nodes.subscription_synced_at);
}

// 4'194'304 is exactly 4 MiB and still allowed, the counterpart to the announced 4'194'305 that is
// refused above.
TEST_F(SubscriptionRefresh, AFourMebibyteConfigurationWithAQuotedTagIsAccepted) {
  // Built here to compute the digest; the double generates the same bytes itself from the fill
  // entry.
  const std::string text(4'194'304, 'a');
  double_->route("*", "GET", kConfigTarget,
                 {json::object{{"fill", json::object{{"byte", "a"}, {"count", 4'194'304}}},
                               {"headers", json::array{json::array{"ETag", "\"" + sha256_hex(text) + "\""}}},
                               {"bearer", true}}});
  ASSERT_TRUE(sync_subscription(*core, true, ops).has_value());
  EXPECT_EQ(engine().core_config->size(), 4'194'304u);
}

// The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD. The tag is the
// digest of the replaced text, so the refresh passes only if the replacement is done before
// hashing. The tag has no quotes here, which is accepted as well.
TEST_F(SubscriptionRefresh, InvalidUtf8IsReplacedBeforeTheDigest) {
  const std::string raw = "name: \xff\n";
  const std::string lossy = "name: \xef\xbf\xbd\n";
  double_->route("*", "GET", kConfigTarget,
                 {json::object{{"body_b64", "bmFtZTog/wo="},
                               {"headers", json::array{json::array{"ETag", sha256_hex(lossy)}}},
                               {"bearer", true}}});
  ASSERT_TRUE(sync_subscription(*core, true, ops).has_value());
  EXPECT_EQ(engine().core_config, std::optional<std::string>(lossy));
  (void)raw;
}

// The same status 403 with an unknown code merely shows a message in the node view. This code also
// stops the connection and is returned to an unattended caller, yet the login stays.
TEST_F(SubscriptionRefresh, AnUnavailableSubscriptionStopsTheConnectionEvenUnattended) {
  double_->route("*", "GET", kConfigTarget,
                 {json::object{{"status", 403},
                               {"json", json::object{{"code", "SUBSCRIPTION_UNAVAILABLE"}}},
                               {"bearer", true}}});
  auto result = sync_subscription(*core, false, ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "SUBSCRIPTION_UNAVAILABLE");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(core->snapshot.sync_error, std::optional<std::string>(result.error().message));
  EXPECT_TRUE(core->snapshot.logged_in);
}

// The plan is still fetched and stored, so the snapshot stays current during an update. Only a
// manual refresh reports why the configuration was left alone.
TEST_F(SubscriptionRefresh, AnUpdateInProgressSkipsTheDownload) {
  core->update_busy->store(true);
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_EQ(requests(kSubscription), 1u);
  EXPECT_TRUE(core->snapshot.subscription.has_value());
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(sync_subscription(*core, true, ops).error(),
            (AppError{"LOCAL_ERROR", "正在安装应用更新，请稍后更新订阅"}));
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(SubscriptionRefresh, ALoginTheServiceRefusesSignsOut) {
  // Fills the snapshot first, so the checks below show that its values were cleared and not merely
  // never set.
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  double_->route("*", "GET", kSubscription,
                 {json::object{{"status", 401}, {"json", json::object{{"code", "AUTH_UNAUTHENTICATED"}}}}});
  auto result = sync_subscription(*core, false, ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "AUTH_UNAUTHENTICATED");
  EXPECT_FALSE(core->snapshot.logged_in);
  EXPECT_FALSE(core->snapshot.subscription);
  EXPECT_FALSE(core->snapshot.profile);
  EXPECT_FALSE(core->snapshot.synced_at);
  EXPECT_EQ(core->snapshot.sync_error, std::optional<std::string>("登录已失效，请重新登录"));
  EXPECT_EQ(stops, 1);
  // The stored credential has to go as well, or the next start would load the refused login again.
  EXPECT_FALSE(world->store.secret(kCredentialService, kCredentialUser));
  // The next refresh fetches nothing.
  double_->clear_log();
  EXPECT_TRUE(sync_subscription(*core, false, ops).has_value());
  EXPECT_TRUE(double_->log().empty());
}

// The counterpart to the refused login: a passing failure such as 429 sets sync_error but keeps
// the login, the last known plan and the connection.
TEST_F(SubscriptionRefresh, AFailedPlanFetchKeepsTheLoginAndShowsTheError) {
  ASSERT_TRUE(sync_subscription(*core, false, ops).has_value());
  double_->route("*", "GET", kSubscription,
                 {json::object{{"status", 429}, {"json", json::object{{"code", "RATE_LIMITED"}}}}});
  auto result = sync_subscription(*core, false, ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "操作过于频繁，请稍后重试");
  EXPECT_TRUE(core->snapshot.logged_in);
  EXPECT_TRUE(core->snapshot.subscription);
  EXPECT_EQ(core->snapshot.sync_error, std::optional<std::string>("操作过于频繁，请稍后重试"));
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace vellmora::service

namespace vellmora::service {
namespace {

TEST_F(SubscriptionRefresh, TheEngineLockIsFreeWhileTheConfigurationDownloads) {
  // The 1 s delay keeps the download under way for a while, which gives the polling below a chance
  // to catch the loading state.
  double_->route("*", "GET", kConfigTarget,
                 {with_delay(config_reply(kConfig, "\"" + sha256_hex(kConfig) + "\""), 1.0)});
  Result<void> result;
  std::thread refresh([&] { result = sync_subscription(*core, false, ops); });
  // Once the view shows loading, the engine lock stays with us: the download
  // must go out all the same, and the loading cannot end before we look.
  std::unique_lock lock(core->engine->mutex);
  // Waits up to 2000 * 10 ms, about 20 s. The lock is given up during each sleep, because the
  // refresh needs it to set loading, and it is held again whenever the condition is read and when
  // the loop ends.
  for (int i = 0; i < 2000 && !core->engine->state.nodes.loading; ++i) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  // EXPECT rather than ASSERT: leaving the test here would destroy a thread that has not been
  // joined, which ends the program.
  EXPECT_TRUE(core->engine->state.nodes.loading);
  for (int i = 0; i < 2000 && downloads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(downloads(), 1u) << "the download waited for the engine lock";
  // Must come before the join. The refresh needs the lock to store its result, so joining while
  // holding it would block for good.
  lock.unlock();
  refresh.join();
  // result is written by the other thread and may be read only after the join.
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(engine().nodes.loading);
  EXPECT_EQ(applied.size(), 1u);
}

}  // namespace
}  // namespace vellmora::service

namespace vellmora::service {
namespace {

// The plan fetch succeeds and the refusal comes with the configuration, after the snapshot was
// filled. Unlike other download failures it is returned unattended, and it appears both in the
// node view and in sync_error.
TEST_F(SubscriptionRefresh, ADownloadRefusedForTheLoginSignsOutEvenUnattended) {
  double_->route("*", "GET", kConfigTarget,
                 {json::object{{"status", 401}, {"json", json::object{{"code", "AUTH_UNAUTHENTICATED"}}}}});
  auto result = sync_subscription(*core, false, ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "AUTH_UNAUTHENTICATED");
  EXPECT_EQ(engine().nodes.error, std::optional<std::string>(result.error().message));
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(core->snapshot.logged_in);
  EXPECT_FALSE(core->snapshot.subscription);
  EXPECT_FALSE(core->snapshot.synced_at);
  EXPECT_EQ(core->snapshot.sync_error, std::optional<std::string>(result.error().message));
  // The login has to disappear from memory and from the credential store; keeping either copy
  // would leave the refused login usable for another attempt.
  EXPECT_TRUE(core->account.refresh_token.empty());
  EXPECT_FALSE(world->store.secret(kCredentialService, kCredentialUser));
}

}  // namespace
}  // namespace vellmora::service
