// Every reader of YAML text: the subscription (node list, route targets),
// runtime.yaml built from it, the local routing check and the check of a
// runtime.yaml read back from disk (the management process's check before
// it starts the core). The check may refuse a runtime.yaml that was built
// (the builder passes entries through that it does not need to read), but
// one it accepts must carry the mixed port it was built with and a GLOBAL
// group.

#include <cstdint>
#include <string>

#include "engine/core_config.hpp"
#include "fuzz_support.hpp"
#include "records/records.hpp"

using namespace vellmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  auto names = engine::parse_subscription_config(input);
  auto targets = engine::check_subscription_config(input);
  if (names.has_value() != targets.has_value())
    fuzzing::fail("the two subscription readers disagree", input);

  std::vector<engine::GroupChoice> routes;
  if (targets && !targets->empty())
    routes.push_back(engine::GroupChoice{targets->front(), targets->back(), *targets});
  (void)engine::check_local_routing_config(input, routes);
  (void)engine::check_runtime_config(input);

  if (!targets) return 0;
  engine::RoutingSettings settings;
  settings.mode = size % 3 == 0   ? engine::RoutingMode::rule
                  : size % 3 == 1 ? engine::RoutingMode::global
                                  : engine::RoutingMode::direct;
  if (!targets->empty() && size % 2 == 0) {
    settings.global_target = targets->back();
    settings.rules.push_back(
        engine::CustomRule{engine::RuleKind::domain, "example.com", targets->front()});
  }
  auto runtime = engine::build_core_config(input, 7890, 9090,
                                           "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab", settings);
  if (!runtime) return 0;
  auto expected = engine::check_runtime_config(*runtime);
  if (expected && (expected->mixed_port != 7890 || expected->global_members.empty()))
    fuzzing::fail("runtime.yaml does not carry its port and global group", input);
  return 0;
}
