#pragma once
// The subscription refresh: every call fetches the plan status and records
// it in the snapshot; a plan that stops being active raises a desktop
// notification, and any plan that is not active stops the connection. While
// the plan is active the proxy core's configuration is downloaded when due,
// proven against the reply's entity tag, checked and handed to the engine.
// At the end the profile is fetched once.
//
// The caller holds AppCore's lock for the whole call, network waits
// included. The engine state is locked only for short steps and across the
// apply, never during the download, so the node and routing commands still
// answer (and show `loading`) while the configuration arrives.
//
// The refresh is a template over AppCore's type and takes the engine's
// operations as injected functions: the service client links before the
// engine and includes none of its headers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "platform/notifier.hpp"
#include "records/records.hpp"
#include "service/account.hpp"

namespace vellmora::service {

inline constexpr std::string_view kConfigPath = "client/config?format=mihomo&delivery=inline";
inline constexpr std::uint64_t kConfigLimit = 4'194'304;

inline constexpr std::string_view kPlanNoticeTitle = "维尔莫拉 · 套餐提醒";
inline constexpr std::string_view kPlanExpiredBody = "套餐已到期，连接已暂停。续费后即可重新连接。";
inline constexpr std::string_view kPlanTrafficBody =
    "本期流量已用完，连接已暂停。打开维尔莫拉查看重置时间或续费。";
inline constexpr std::string_view kPlanChangedBody = "套餐状态发生变化，请打开维尔莫拉查看。";

inline constexpr std::string_view kSyncSignInFirst = "请先登录账号";
inline constexpr std::string_view kSyncPlanUnavailable = "套餐当前不可用，请检查流量和到期时间";
inline constexpr std::string_view kSyncUpdateBusy = "正在安装应用更新，请稍后更新订阅";
inline constexpr std::string_view kConfigTooLarge = "配置过大";
inline constexpr std::string_view kConfigInterrupted = "配置下载中断";
inline constexpr std::string_view kConfigIntegrity = "配置完整性校验失败，请重试";
inline constexpr std::string_view kRoutingFileInvalid = "分流设置文件无效，请在分流规则中确认并重新保存";
inline constexpr std::string_view kSubscriptionUnavailableCode = "SUBSCRIPTION_UNAVAILABLE";

// True only for data that is an object whose "status" is the text "active".
bool plan_active(const boost::json::value& plan);
// The body of the plan notification, when the recorded plan was active and
// the new one is not; none otherwise (also when nothing was recorded).
std::optional<std::string_view> plan_notification_body(
    const std::optional<boost::json::value>& previous, const boost::json::value& current);

// The reply's "etag" as text (empty when missing or not printable ASCII and
// tab), every leading and trailing double quote removed.
std::string config_entity_tag(const http::Response& response);

// Whether a configuration download is due (besides `manual`): no engine,
// no applied download yet, the clock went back, or the interval passed.
bool config_download_due(bool manual, bool engine_running, std::optional<std::uint64_t> marker,
                         std::uint64_t interval_seconds, std::uint64_t now);

// One download: the request (with its refresh and retry), the reply's
// status, the size limits, a broken body, the lossy UTF-8 text and its
// SHA-256 against the entity tag. Gives the text to apply.
Result<std::string> download_core_config(AccountService& service);

// The engine's operations the refresh calls, for AppCore type Core (whose
// `engine` points at the engine state behind its lock: `mutex`, `state`).
// The application fills them with the engine's own functions, e.g.
//   ops.check_engine_exited = [](engine::EngineState& s) { engine::check_engine_exited(s); };
//   ops.check_subscription_config = [](std::string_view t) { return engine::check_subscription_config(t); };
//   ops.apply_engine = [](engine::RoutingSettings r, engine::EngineState& s) {
//     return engine::apply_engine(std::move(r), s, std::nullopt);
//   };
//   ops.stop_connection = [](app::AppCore& c) {
//     return engine::stop_connection(c.snapshot, c.data_dir, *c.engine);
//   };
//   ops.notifier = &app_handle.notifier();
template <typename Core>
struct SubscriptionOps {
  using Engine = std::remove_reference_t<decltype(std::declval<Core&>().engine->state)>;
  // Stops an engine whose management process has ended (engine lock held).
  std::function<void(Engine&)> check_engine_exited;
  // The route-target names of a configuration, or its message.
  std::function<std::expected<std::vector<std::string>, std::string>(std::string_view)>
      check_subscription_config;
  // Starts the engine or re-applies it (engine lock held).
  std::function<std::expected<void, std::string>(engine::RoutingSettings, Engine&)> apply_engine;
  // Restores the system proxy and stops the engine (takes the engine lock).
  std::function<Result<void>(Core&)> stop_connection;
  // Desktop notifications; none shown when null.
  platform::Notifier* notifier = nullptr;
};

namespace detail {

inline bool login_held(const AccountService& service) { return !service.refresh_token.empty(); }

template <typename Core>
void mark_signed_out(Core& core) {
  core.snapshot.logged_in = false;
  core.snapshot.profile.reset();
  core.snapshot.subscription.reset();
  core.snapshot.synced_at.reset();
}

// Steps 6 to 11 for an active plan: whether to download, the download, the
// apply, and what a failure does to the account. Returns the error the
// refresh must return, or nothing to go on with the profile.
template <typename Core>
Result<void> refresh_core_config(Core& core, bool manual, const SubscriptionOps<Core>& ops) {
  AccountService& account = core.account;
  Clock& clock = account.clock();
  auto& shared = *core.engine;

  bool running = false;
  std::optional<std::uint64_t> marker;
  std::uint64_t interval = 0;
  std::uint64_t now = 0;
  {
    std::unique_lock lock(shared.mutex);
    if (ops.check_engine_exited) ops.check_engine_exited(shared.state);
    running = shared.state.process.has_value();
    marker = shared.state.nodes.subscription_synced_at;
    interval = shared.state.nodes.subscription_interval_seconds;
    now = unix_now(clock);
  }

  const bool busy = core.update_busy && core.update_busy->load();
  if (busy) {
    if (manual) return std::unexpected(make_local_error(kSyncUpdateBusy));
    return {};
  }
  if (!config_download_due(manual, running, marker, interval, now)) return {};

  {
    std::unique_lock lock(shared.mutex);
    shared.state.nodes.loading = true;
    shared.state.nodes.error.reset();
    shared.state.nodes.revision += 1;
  }

  Result<void> outcome;
  std::uint64_t applied_at = 0;
  auto text = download_core_config(account);
  if (!text) {
    outcome = std::unexpected(std::move(text.error()));
  } else {
    std::unique_lock lock(shared.mutex);
    auto& state = shared.state;
    state.data_dir = core.data_dir;
    state.core_binary = core.core_binary;
    state.core_config = *text;
    auto names = ops.check_subscription_config
                     ? ops.check_subscription_config(*text)
                     : std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
    if (!names) {
      outcome = std::unexpected(local_error_from_string(std::move(names.error())));
    } else {
      state.routing.targets = std::move(*names);
      if (state.routing.load_failed) {
        outcome = std::unexpected(make_local_error(kRoutingFileInvalid));
      } else if (ops.apply_engine) {
        engine::RoutingSettings settings = state.routing.settings;
        if (auto applied = ops.apply_engine(std::move(settings), state); !applied) {
          outcome = std::unexpected(local_error_from_string(std::move(applied.error())));
        }
      }
    }
    lock.unlock();
    if (outcome) applied_at = unix_now(clock);
  }

  {
    std::unique_lock lock(shared.mutex);
    auto& nodes = shared.state.nodes;
    if (outcome) {
      nodes.subscription_synced_at = applied_at;
    } else {
      nodes.error = outcome.error().message;
      shared.state.routing.error = outcome.error().message;
    }
    nodes.loading = false;
    nodes.revision += 1;
  }
  if (outcome) return {};

  AppError error = std::move(outcome.error());
  const bool auth = classify_auth_error(error);
  if (auth || !login_held(account)) {
    (void)clear_saved_login(account);
    if (ops.stop_connection) (void)ops.stop_connection(core);
    mark_signed_out(core);
    core.snapshot.sync_error = error.message;
  } else if (error.code == kSubscriptionUnavailableCode) {
    if (ops.stop_connection) (void)ops.stop_connection(core);
    core.snapshot.sync_error = error.message;
  }
  if (login_held(account) && !manual && !auth && error.code != kSubscriptionUnavailableCode) {
    // It stays visible in the node view and the routing status.
    return {};
  }
  return std::unexpected(std::move(error));
}

}  // namespace detail

// The refresh. `manual` is set only by the node view's subscription refresh:
// it forces a download and turns the quiet outcomes into errors. Core needs
// `snapshot`, `account`, `data_dir`, `core_binary`, `engine` and
// `update_busy` (a pointer to an atomic bool, or null).
template <typename Core>
Result<void> sync_subscription(Core& core, bool manual, const SubscriptionOps<Core>& ops) {
  AccountService& account = core.account;
  core.snapshot.logged_in = detail::login_held(account);
  if (!core.snapshot.logged_in) {
    if (manual) return std::unexpected(make_local_error(kSyncSignInFirst));
    return {};
  }

  auto plan = authorized_get(account, "user/subscription");
  if (!plan) {
    AppError error = std::move(plan.error());
    if (classify_auth_error(error)) (void)clear_saved_login(account);
    core.snapshot.logged_in = detail::login_held(account);
    core.snapshot.sync_error = error.message;
    if (!core.snapshot.logged_in) {
      if (ops.stop_connection) (void)ops.stop_connection(core);
      detail::mark_signed_out(core);
    }
    return std::unexpected(std::move(error));
  }

  if (auto body = plan_notification_body(core.snapshot.subscription, *plan); body && ops.notifier) {
    (void)ops.notifier->notify(kPlanNoticeTitle, *body);
  }
  const bool active = plan_active(*plan);
  core.snapshot.subscription = std::move(*plan);
  core.snapshot.synced_at = unix_now(account.clock());
  core.snapshot.sync_error.reset();

  if (!active) {
    if (ops.stop_connection) {
      if (auto stopped = ops.stop_connection(core); !stopped) return stopped;
    }
    if (manual) return std::unexpected(make_local_error(kSyncPlanUnavailable));
  } else if (auto refreshed = detail::refresh_core_config(core, manual, ops); !refreshed) {
    return refreshed;
  }

  if (!core.snapshot.profile) {
    if (auto profile = authorized_get(account, "user/profile")) core.snapshot.profile = std::move(*profile);
  }
  return {};
}

}  // namespace vellmora::service
