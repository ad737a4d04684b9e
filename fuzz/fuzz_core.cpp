// The proxy core's controller replies, as the desktop application reads
// them: through the real HTTP client from a loopback server that answers
// with the input (the first byte picks the status), for the group list, a
// node's delay and the generic call; then the same body handed straight to
// the readers of groups, group resolution and the state check.

#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "engine/controller.hpp"
#include "engine/core_config.hpp"
#include "engine/delay.hpp"
#include "fuzz_support.hpp"

using namespace vellmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static fuzzing::LoopbackServer server;
  const std::string_view input = fuzzing::as_text(data, size);
  const std::string_view body = input.substr(1);
  server.set_reply(fuzzing::pick_status(data[0]), body);

  const engine::ControllerAccess access{1, server.port(), "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab"};
  auto groups = engine::fetch_proxies(access);
  if (groups)
    for (std::size_t i = 1; i < groups->size(); ++i)
      if (!((*groups)[i - 1].group < (*groups)[i].group))
        fuzzing::fail("groups not in byte order", input);
  const engine::DelayResult delay = engine::probe_node_delay(access, "A");
  if (const auto* ms = std::get_if<std::uint64_t>(&delay.outcome); ms && *ms == 0)
    fuzzing::fail("a delay of 0 ms", input);
  (void)engine::controller_request(access, engine::ControllerMethod::get, "/configs", std::nullopt);

  boost::system::error_code error;
  const boost::json::value reply = boost::json::parse(body, error);
  if (error) return 0;
  (void)engine::read_group_choices(reply);
  const std::vector<std::string> nodes{"A", "B", "节点"};
  (void)engine::resolve_group_node(reply, "GLOBAL", nodes);
  (void)engine::resolve_group_node(reply, "PROXY", nodes);
  engine::RoutingSettings settings;
  (void)engine::resolve_route_nodes(reply, engine::RoutingMode::rule, settings,
                                    std::string("PROXY"), nodes);
  const engine::ExpectedCoreState expected{"rule", {"A", "B", "GLOBAL"}, {"A", "B"}, 3, 7890};
  (void)engine::core_matches_state(expected, reply, reply, reply);
  return 0;
}
