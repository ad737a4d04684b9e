#pragma once
// The management process of the proxy core: the role the executable takes
// when started with --vellmora-engine. Reads its launch record on standard
// input and answers on standard output; returns the process exit code.
//
// Protocol with the desktop application:
// - stdin: one Launch JSON line; every later line, end of input or a read
//   error means stop (a crash of the desktop application closes the pipe,
//   so the system proxy is still restored). A start made again after a port
//   clash adds "limit_ms", what is left of the first attempt's readiness
//   limit, so that all attempts together stay within it.
// - stdout: exactly one status line, {"ready":true} or {"error":"…"}.
// - exit code 0 after an orderly stop with the proxy restored, else 1.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/http.hpp"
#include "engine/core_config.hpp"
#include "engine/state.hpp"
#include "platform/process.hpp"

namespace vellmora::engine {

inline constexpr std::string_view kHostCancelled = "连接已取消";
inline constexpr std::string_view kHostCoreExited = "内核未能加载配置，请检查线路配置或重新连接";
inline constexpr std::string_view kHostTimeout = "内核配置加载超时，请检查线路配置或安全软件";
inline constexpr std::string_view kHostAuthFailed = "本地连接组件鉴权失败，请重新启动客户端";
inline constexpr std::string_view kHostConfigUnreadable = "无法读取内核启动配置";
inline constexpr std::string_view kHostCoreMissing = "未找到代理内核，请重新安装完整客户端";
inline constexpr std::string_view kHostRestoreFailed = "代理恢复失败，请重启应用修复";
// Our own ending when the standard-input reader cannot be started: the same
// text the desktop side shows for a start that failed without a reason.
inline constexpr std::string_view kHostStartFailed = "内核启动失败，请检查网络和系统代理权限";

// The core could not bind its mixed port or its controller address: another
// program took the port between its choice and the core's bind. The core
// then runs on without that listener (and on the controller's port that
// program answers, if it listens); the desktop side starts again with fresh
// ports.
inline constexpr std::string_view kHostPortTaken = "本地端口被其他程序占用，请重新连接";

inline constexpr std::chrono::milliseconds kReadinessLimit{35'000};
// How long a core that has otherwise loaded may go without one of its two
// listeners before the port counts as taken: the real core binds its mixed
// port a few steps after it shows its proxies and rules, and its
// controller before it binds the mixed port.
inline constexpr std::chrono::milliseconds kListenerGrace{2'000};
inline constexpr std::chrono::milliseconds kProbeBound{800};
inline constexpr std::chrono::milliseconds kProbePause{200};
inline constexpr std::chrono::milliseconds kRunningWait{500};

int engine_host_main();

// A one-shot stop signal between the standard-input reader thread and the
// host. At most one message is ever sent; taking it consumes it.
class StopChannel {
 public:
  void send();
  // Without waiting: true (and consumed) when a message is there.
  bool try_take();
  // Waits at most `limit` for a message; true (consumed) when one came.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool pending_ = false;
};

// Thread body: reads one more line (or end of input, or a read error) and
// sends the stop message, whatever the outcome.
void stdin_stop_reader(platform::LineReader reader, std::shared_ptr<StopChannel> stop);

// Without waiting: a pending stop gives "连接已取消"; a core that has exited,
// or whose state cannot be queried, "内核未能加载配置，…".
std::expected<void, std::string> check_stop_or_exit(StopChannel& stop,
                                                    platform::ChildProcess& core);

// One readiness probe, bounded by `deadline` as a whole (the three controller
// requests and the TCP connect share it). true ready, false not yet (also
// when cut off by the deadline), or the authentication failure message.
enum class ProbeOutcome {
  ready,
  not_yet,
  // Loaded, but without one of its listeners: /configs shows mixed-port 0
  // with everything else as expected, or nothing listens on the
  // controller's port while the mixed port accepts.
  listener_missing,
};
std::expected<ProbeOutcome, std::string> probe_core(const http::Client& client,
                                                    const ControllerAccess& access,
                                                    const ExpectedCoreState& expected,
                                                    std::chrono::steady_clock::time_point deadline);
std::expected<bool, std::string> probe_controller(const http::Client& client,
                                                  const ControllerAccess& access,
                                                  const ExpectedCoreState& expected,
                                                  std::chrono::steady_clock::time_point deadline);

// Polls the controller until the core shows the expected state: probes
// bounded by min(remaining, 0.8 s), pauses of min(remaining, 0.2 s). A
// listener missing for kListenerGrace, or another process listening on the
// controller's port, ends the wait with kHostPortTaken (before a 401 from
// that process could count as the core refusing the secret).
std::expected<void, std::string> wait_core_config_loaded(std::chrono::milliseconds limit,
                                                         const ControllerAccess& access,
                                                         const ExpectedCoreState& expected,
                                                         StopChannel& stop,
                                                         platform::ChildProcess& core);

// The management process with its outside world made explicit, so tests can
// run it in-process on pipes with a restore of their own.
struct HostOptions {
  int in_fd = 0;
  int out_fd = 1;
  std::chrono::milliseconds readiness_limit = kReadinessLimit;
  // Puts the system proxy back from the recovery record in the folder.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> restore;
};

int run_management_process(const HostOptions& options);

}  // namespace vellmora::engine
