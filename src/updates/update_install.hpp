#pragma once
// The installation: the pending release's package is downloaded from the
// host its manifest named or else from the other update host, verified,
// the connection is released, and the updater installs it on a blocking
// thread. Progress shows in the status the front end polls.

#include <functional>
#include <string_view>

#include "base/app_error.hpp"
#include "updates/update_state.hpp"

namespace vellmora::updates {

inline constexpr std::string_view kNoReleaseText = "请先检查新版本";
inline constexpr std::string_view kUpdateRunningText = "更新正在进行，请稍候";
inline constexpr std::string_view kBadCandidateText = "更新地址无效";
// The application is exiting (its connection stopped, its tasks stopping).
inline constexpr std::string_view kExitingText = "应用正在退出，未开始更新";
inline constexpr std::string_view kDownloadFailedText =
    "主用和备用更新包下载或验签失败，未安装更新。可从导航页手动下载。";
// A validly signed package that is not the release offered (an earlier
// release served under a newer one's manifest), or not for this machine.
inline constexpr std::string_view kNotTheReleaseText =
    "更新包不是所提供的新版本（版本不符或不比当前版本新），已拒绝安装，当前版本未改动。可从导航页手动下载。";
inline constexpr std::string_view kOtherMachineText =
    "更新包不适用于本机的处理器架构，已拒绝安装，当前版本未改动。可从导航页手动下载。";
inline constexpr std::string_view kStopConnectionFailedText =
    "系统代理恢复失败，已停止更新。请先断开连接后重试。";
inline constexpr std::string_view kInstallFailedText =
    "安装未完成，系统代理已恢复。请重试或从官网下载新版安装包。";

// Bounds each package request as a whole.
inline constexpr std::chrono::seconds kPackageTimeout{900};

// What the installation needs of the rest of the application.
struct InstallHooks {
  // Locks AppCore, restores the system proxy and stops the engine
  // (stop_connection), and releases AppCore, whatever the outcome.
  std::function<std::expected<void, AppError>()> stop_connection;
  // Asks the shell to exit and start the executable again.
  std::function<void()> restart;
};

// The body of the `install_update` command. An AppError only before the
// installation started (no pending release, another one running) and for an
// unusable second address; every other outcome is in the returned status.
Result<UpdateStatus> install_update(UpdateService& service, const InstallHooks& hooks);

}  // namespace vellmora::updates
