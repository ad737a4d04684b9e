#pragma once
// The desktop application's client of the proxy core's HTTP controller on
// 127.0.0.1: one generic call and the operations built on it (reading the
// selectable groups, selecting nodes, reloading a configuration with the
// user's choices kept, and checking that the core shows what we wrote).
//
// Every call builds its own HTTP client, goes to the loopback address with
// no proxy, has 3 seconds for the whole exchange and is never retried.
// Callers hold the engine lock across a whole operation.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core_config.hpp"
#include "engine/state.hpp"
#include "records/records.hpp"

namespace vellmora::engine {

inline constexpr std::chrono::milliseconds kControllerTimeout{3000};

inline constexpr std::string_view kControllerNoAnswer = "本地连接组件没有响应";
inline constexpr std::string_view kControllerFailed = "本地连接操作失败";
inline constexpr std::string_view kControllerBadReply = "本地连接响应无效";
inline constexpr std::string_view kRoutesInvalid = "线路数据无效";
inline constexpr std::string_view kModeNotApplied = "分流模式未能生效";
inline constexpr std::string_view kAddressInvalid = "地址无效";
inline constexpr std::string_view kNoGlobalNode = "当前没有可用的全局代理节点";
inline constexpr std::string_view kGlobalNotApplied = "全局代理目标未能生效";
inline constexpr std::string_view kRoutingNotApplied = "分流配置未能生效";
inline constexpr std::string_view kGroupNodeNotApplied = "分流组节点未能生效";
inline constexpr std::string_view kUpdateAndRollbackFailed =
    "分流更新失败，旧配置恢复失败，连接组件已停止，请重新连接";

enum class ControllerMethod { get, put };

// Percent-encodes one URL path segment with the set the core's router
// expects: C0 controls, space, " # < > ? ` { } / % \ and every byte above
// 0x7E as %XX (upper-case). Tab, line feed and carriage return are dropped,
// as a URL parser drops them. The byte after a literal "%" is always
// encoded, so the core's router never decodes a name twice.
std::string encode_path_segment(std::string_view segment);

// Appends "/" + the encoded segment to `path`; a segment that is exactly
// "." or ".." adds nothing, so `path` stays as it was.
void append_path_segment(std::string& path, std::string_view segment);

// GET or PUT "http://127.0.0.1:<api>" + path with the bearer secret and an
// optional compact JSON body. A 204 reply gives null.
std::expected<boost::json::value, std::string> controller_request(
    const ControllerAccess& access, ControllerMethod method, std::string_view path,
    const std::optional<boost::json::value>& body);

// The core's selectable ("Selector") groups in byte order of their names.
std::expected<std::vector<GroupChoice>, std::string> fetch_proxies(const ControllerAccess& access);

// Checks that the core runs the mode the engine was built for and returns
// the routes the node view offers in that routing mode, each group's
// members in the order the subscription lists them.
std::expected<std::vector<GroupChoice>, std::string> verify_engine_mode(
    const EngineProcess& process);

std::expected<void, std::string> select_group_node(const ControllerAccess& access,
                                                   std::string_view group, std::string_view node);

// Selects the global target in "GLOBAL" and compares the running core with
// the configuration the program would write now.
std::expected<void, std::string> verify_engine_state(const ControllerAccess& access,
                                                     std::string_view core_config,
                                                     const RoutingSettings& settings);

// Sends `runtime_text` (with the earlier choices moved to the heads of their
// groups), re-selects the earlier choices and verifies the result.
std::expected<void, std::string> reload_engine_config(const ControllerAccess& access,
                                                      std::string_view runtime_text,
                                                      std::string_view core_config,
                                                      const RoutingSettings& settings,
                                                      const std::vector<GroupChoice>& earlier);

// Rebuilds the configuration for new settings or a new subscription text and
// reloads it; on failure reloads the previous one. When that fails too, the
// management process is told to stop and waited for. Once applied, the
// process holds `core_config` itself, not a copy of it.
std::expected<void, std::string> apply_routing_update(
    const std::optional<std::vector<GroupChoice>>& earlier, const SharedText& core_config,
    EngineProcess& process, const RoutingSettings& settings);

}  // namespace vellmora::engine
