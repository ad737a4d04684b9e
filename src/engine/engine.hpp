#pragma once
// The desktop application's side of the engine: starting the management
// process (which runs the proxy core) or re-applying settings to a running
// core, stopping it, noticing that it ended, and keeping the connection
// state in line with it (disconnect, liveness, stop).
//
// Every function that takes an EngineState expects the caller to hold the
// engine lock for the whole call; the connection functions take the lock
// themselves and expect the caller to hold AppCore's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "engine/state.hpp"
#include "platform/internet_settings.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"

namespace vellmora::engine {

inline constexpr std::string_view kPortUnavailable = "无法分配本地连接端口";
inline constexpr std::string_view kControllerPortUnavailable = "无法分配内核端口";
inline constexpr std::string_view kCannotStopProcess = "无法停止连接进程";
inline constexpr std::string_view kStoppedRestoreIncomplete =
    "连接已停止，但代理恢复未完成，请重启应用修复";
inline constexpr std::string_view kNodesComponentExited = "节点组件已退出，稍后会自动重试加载";
inline constexpr std::string_view kNoDesktopExecutable = "无法定位桌面程序";
inline constexpr std::string_view kCannotStartManager = "无法启动连接管理进程";
inline constexpr std::string_view kNoManagerInput = "无法连接管理进程";
inline constexpr std::string_view kLaunchNotJson = "无法初始化连接";
inline constexpr std::string_view kLaunchWriteFailed = "无法初始化连接进程";
inline constexpr std::string_view kNoManagerOutput = "无法读取连接状态";
inline constexpr std::string_view kStatusReaderFailed = "连接进程异常";
inline constexpr std::string_view kCoreStartFailed = "内核启动失败，请检查网络和系统代理权限";
inline constexpr std::string_view kSaveAndRollbackFailed =
    "分流设置保存失败，恢复旧配置失败，连接组件已停止";
inline constexpr std::string_view kEngineExitedWhileConnected =
    "连接组件已退出，系统代理已尝试恢复，请重新连接";

// The argument that makes the executable the management process.
inline constexpr std::string_view kEngineSwitch = "--vellmora-engine";

// ---------------------------------------------------------------------------
// Ports and the status line.

std::expected<std::uint16_t, std::string> allocate_local_port();

using PortSource = std::function<std::expected<std::uint16_t, std::string>()>;
// Up to ten attempts for a port other than `other`.
std::expected<std::uint16_t, std::string> allocate_controller_port(
    std::uint16_t other, const PortSource& source = allocate_local_port);

// Reads one line from the management process's standard output (8 KiB
// buffer, no time limit), closes the pipe and parses the line as JSON.
// nullopt when the line cannot be read, is not UTF-8 or not JSON (end of
// output included).
std::optional<boost::json::value> engine_status_blocking_task(platform::UniqueFd output);

// ---------------------------------------------------------------------------
// Stopping.

// "stop\n", close the pipe, wait for the management process.
std::expected<void, std::string> send_engine_stop(EngineProcess& process);
std::expected<void, std::string> stop_engine(EngineState& engine);
// After a management process that ended without saying the proxy was
// restored: settles a record still in `data_dir` with the desktop's own
// restore. Nothing when that restore completes; "无法清除代理恢复记录" when
// only the record stays (every value is back); kStoppedRestoreIncomplete
// otherwise.
std::expected<void, std::string> settle_after_failed_stop(const std::filesystem::path& data_dir,
                                                          platform::InternetSettings& settings);
// Whether the engine's management process has ended, asked without
// waiting; check_engine_exited then stops the engine (which may wait).
bool engine_exited(EngineState& engine);
void check_engine_exited(EngineState& engine);

// ---------------------------------------------------------------------------
// Starting and re-applying.

std::expected<RoutingSettings, std::string> prepare_routing_for_apply(const EngineState& engine,
                                                                      RoutingSettings settings);

struct EngineStartOptions {
  // The executable started as the management process; the running program
  // when empty. Tests point it at a build of their own.
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  // Called at each step of a start or re-apply with the management
  // process's pid (-1 before it exists): after "runtime_written",
  // "spawned", "launch_written", "ready"; before "state_check",
  // "routing_save", "mode_check" and "stopping" (a stop on a failed start);
  // after "routing_saved"; and "stop_sent" inside every later stop of the
  // process started here. Crash tests stop the desktop side there.
  std::function<void(std::string_view step, int pid)> on_step;
  // The clock that bounds a start made again after a port clash; the
  // system's when null.
  Clock* clock = nullptr;
};

std::expected<void, std::string> apply_engine(RoutingSettings settings, EngineState& engine,
                                              const std::optional<std::string>& rule_group,
                                              const EngineStartOptions& options = {});

// ---------------------------------------------------------------------------
// The connection state of the snapshot (the caller holds AppCore's lock).

Result<void> mark_disconnected(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                               platform::InternetSettings& settings);
Result<void> mark_disconnected(AppSnapshot& snapshot, const std::filesystem::path& data_dir);

void check_engine_alive(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                        SharedEngine& engine, platform::InternetSettings& settings);
void check_engine_alive(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                        SharedEngine& engine);

Result<void> stop_connection(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                             SharedEngine& engine, platform::InternetSettings& settings);
Result<void> stop_connection(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                             SharedEngine& engine);

}  // namespace vellmora::engine
