#pragma once
// The proxy core's configuration: reading the subscription's YAML into the
// node list, the route targets and the group choices, building runtime.yaml
// from it and the routing settings, and the state a core that loaded a given
// runtime.yaml must report.
//
// All YAML goes through libfyaml's document tree, which keeps each scalar's
// style and tag: a quoted "001", 'on' or !!str 42 in the subscription is
// written back exactly so, and the core sees the same types the service
// sent. Aliases and merge keys are expanded while reading (anchors often sit
// under keys that runtime.yaml drops), with a bound on the expanded size.
//
// Failures are the Chinese sentences the callers show or store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "records/records.hpp"

namespace vellmora::engine {

// One selectable proxy group of the node view.
struct GroupChoice {
  std::string group;
  std::string selected;  // empty when the core names none
  std::vector<std::string> choices;

  friend bool operator==(const GroupChoice&, const GroupChoice&) = default;
};

// Nesting deeper than this (mappings and sequences) is refused before the
// document is built, so hostile input cannot exhaust the stack of the
// recursive walks and of the emitter. Real configurations nest about eight
// deep; libfyaml's own limit lies above this one.
inline constexpr int kMaxYamlDepth = 48;
// Expanding aliases may not make the document larger than this many nodes.
inline constexpr std::uint64_t kMaxYamlNodes = 4'000'000;

// ---------------------------------------------------------------------------
// Name lists.

// Refused as a rule target: exactly "DIRECT", "REJECT" or "GLOBAL", or any
// text holding a C0/C1 control character or a comma.
bool check_rule_target(std::string_view name);

// Replaces every occurrence of `name` (kept order of the others).
void remove_node_name(std::vector<std::string>& names, std::string_view name);

// ---------------------------------------------------------------------------
// The subscription.

// The node list: string "name"s of the "proxies" entries that pass
// check_rule_target, in order, duplicates kept. "订阅配置格式无效" when the
// text is not YAML.
std::expected<std::vector<std::string>, std::string> parse_subscription_config(std::string_view text);

// The route-target list: group names, then proxy names, each once.
std::expected<std::vector<std::string>, std::string> check_subscription_config(std::string_view text);

// The Selector groups of a GET /proxies reply, sorted by name; "线路数据无效".
std::expected<std::vector<GroupChoice>, std::string> read_group_choices(const boost::json::value& reply);

// Follows "now" from `start` through nested groups to a node of `nodes`.
std::optional<std::string> resolve_group_node(const boost::json::value& reply, std::string_view start,
                                              const std::vector<std::string>& nodes);

// Carries the node choice across a change of routing mode; may set
// `settings.global_target`.
std::expected<std::vector<GroupChoice>, std::string> resolve_route_nodes(
    const boost::json::value& reply, RoutingMode mode_in_force, RoutingSettings& settings,
    const std::optional<std::string>& rule_group, const std::vector<std::string>& nodes);

// The configuration to send to the running core: in each "select" group
// other than "GLOBAL", the member chosen earlier (the first route of that
// group's name) moved to the head of its members, so the core starts the
// group on it; "本地分流配置无效" / "无法保留已选节点".
std::expected<std::string, std::string> check_local_routing_config(std::string_view text,
                                                                   const std::vector<GroupChoice>& routes);

// The members of each group as the subscription lists them, by group name:
// its proxy groups, and "GLOBAL" as the configuration builder fills it
// before it moves the global target first. Empty when the text is no YAML.
std::unordered_map<std::string, std::vector<std::string>> subscription_member_orders(std::string_view subscription);

// Puts `choices` in the order of `listed`; choices it does not list follow
// in their own order. The node view shows members this way, whatever order
// the core was sent.
void order_choices_as_listed(std::vector<std::string>& choices, const std::vector<std::string>& listed);

// ---------------------------------------------------------------------------
// runtime.yaml.

// The four hosts that stay reachable without the proxy, in rule order.
const std::vector<std::string>& service_direct_hosts();

// "KIND,value,target", plus ",no-resolve" for the address kinds.
std::string format_custom_rule(const CustomRule& rule);

std::expected<std::string, std::string> build_core_config(std::string_view subscription, std::uint16_t mixed_port,
                                                          std::uint16_t controller_port, std::string_view secret,
                                                          const RoutingSettings& settings);

// What a core that loaded a runtime.yaml must report.
struct ExpectedCoreState {
  std::string mode;
  std::vector<std::string> names;           // proxies, then proxy-groups
  std::vector<std::string> global_members;  // never empty
  std::uint64_t rule_count = 0;
  std::uint16_t mixed_port = 0;

  friend bool operator==(const ExpectedCoreState&, const ExpectedCoreState&) = default;
};

std::expected<ExpectedCoreState, std::string> check_runtime_config(std::string_view text);

// True when the controller's GET /configs, /proxies and /rules replies show
// exactly the expected state.
bool core_matches_state(const ExpectedCoreState& expected, const boost::json::value& configs,
                        const boost::json::value& proxies, const boost::json::value& rules);

}  // namespace vellmora::engine
