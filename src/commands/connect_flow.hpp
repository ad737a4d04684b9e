#pragma once
// Connecting: the flow behind `connect` and `select_and_connect`, and the
// node step it shares with `select_route`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "engine/state.hpp"

namespace vellmora::app {
struct AppCore;
}

namespace vellmora::commands {

inline constexpr std::string_view kUpdateBusyText = "正在更新，请稍候再连接";
inline constexpr std::string_view kPlanUnavailableText = "当前套餐不可用，请查看首页提示";
inline constexpr std::string_view kNodeChangedText = "节点已变更，请等待列表刷新";
inline constexpr std::string_view kNodePreparingText = "节点正在准备，请稍候";
inline constexpr std::string_view kNodesNotReadyText = "节点尚未准备好，请稍后重试";
inline constexpr std::string_view kGlobalRollbackFailedText =
    "全局节点保存失败，恢复旧节点失败，连接组件已停止";

struct NodeChoice {
  std::string group;
  std::string name;
};

// True unless `subscription` is an object whose "status" is the text "active".
bool plan_not_active(const std::optional<boost::json::value>& subscription);

// Selects `name` in `group` on the running core (the engine lock is held by
// the caller). A failed selection re-reads the routes from the core; a pick
// in "GLOBAL" is also saved as the global target, and put back on the core
// when the save fails.
Result<void> select_node(engine::EngineState& engine, const std::string& group,
                         const std::string& name);

// The subscription refresh the flow runs before a new connection; a
// parameter so that the flow can be driven without the service.
using SyncStep = std::function<Result<void>(app::AppCore& core)>;
// The closing line check; check_proxy_line when empty.
using LineCheckStep = std::function<std::optional<std::string>(std::uint16_t port)>;

// The connect flow (AppCore locked by the caller for the whole flow; the
// engine lock is taken here for the engine steps). Answers the node view
// copied at its end.
Result<engine::NodesSnapshot> connect_flow(app::AppCore& core,
                                           const std::optional<NodeChoice>& choice,
                                           const SyncStep& sync,
                                           const LineCheckStep& line_check = {});

}  // namespace vellmora::commands
