#pragma once
// Node delay tests: the core measures each node through its controller; a
// run keeps at most four measurements in flight and writes each result into
// the node view as it finishes. The engine lock is taken only for short
// in-memory steps, never across a measurement, and `test_generation` fences
// every write: once an engine start, re-apply, stop or a newer run has
// changed it, an older run writes nothing more.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/state.hpp"

namespace vellmora::engine {

inline constexpr std::size_t kMaxProbesInFlight = 4;

inline constexpr std::string_view kDelayAddressInvalid = "测速地址无效";
inline constexpr std::string_view kDelayNoReply = "测速超时";
inline constexpr std::string_view kDelayTimeout = "超时";
inline constexpr std::string_view kDelayUnreachable = "不可达";
inline constexpr std::string_view kDelayBadReply = "测速响应无效";
inline constexpr std::string_view kNodesNotLoaded = "节点尚未加载，请稍候";
inline constexpr std::string_view kNoNodesToTest = "当前没有可测速的节点";

struct DelayResult {
  std::string name;
  // The delay in milliseconds (at least 1), or the failure text.
  std::variant<std::uint64_t, std::string> outcome;
};

// The controller address of one node's delay test (query url, timeout=5000,
// expected=204 in this order); exposed for tests.
std::string delay_probe_url(const ControllerAccess& access, std::string_view node,
                            std::string_view check_url);

// One measurement; never fails as a whole.
DelayResult probe_node_delay(const ControllerAccess& access, const std::string& node);

// What the command hands to the run it starts.
struct DelayRun {
  std::uint64_t generation = 0;
  std::vector<std::string> names;  // distinct, in byte order
  ControllerAccess controller;
};

// The start of a run, under the engine lock: nullopt when a run is already
// going (reply the view unchanged); the refusals as messages; otherwise the
// view is reset with every node "pending" and the run to spawn is returned.
std::expected<std::optional<DelayRun>, std::string> begin_delay_test(EngineState& engine);

// One measurement's result (none: the probe could not run) written into the
// view under the engine lock, as a revision of its own, and noted.
void record_delay(EngineState& engine, const std::optional<DelayResult>& result);

// The run itself. Blocks until every measurement has reported or the run
// was superseded; spawn it as a task of its own.
void test_all_nodes(std::shared_ptr<SharedEngine> engine, std::uint64_t generation,
                    std::vector<std::string> names, ControllerAccess controller);

}  // namespace vellmora::engine
