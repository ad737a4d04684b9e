// Every reader of YAML text: the subscription (node list, route targets),
// runtime.yaml built from it, the local routing check and the check of a
// runtime.yaml read back from disk (the management process's check before
// it starts the core). Every runtime.yaml that was built reads back through
// that check: the only refusal left to it is an entry without a string
// name, which the builder passes through as it does not need to read it.
// What it reads back is what was built: the mixed port, the mode, and the
// generated group's members, each with its exact value.
//
// With VELLMORA_RUNTIME_YAML_DIR set, every runtime.yaml built is also left
// in that folder for the check by the real proxy core
// (tests/realcore/runtime_yaml/check_runtime.py); scripts/fuzz runs the
// target once over its grown corpus that way.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/core_config.hpp"
#include "fuzz_support.hpp"
#include "records/records.hpp"
#include "../tests/realcore/runtime_yaml/runtime_case.hpp"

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
  auto runtime = engine::build_core_config(input, 7890, runtime_case::kControllerPort,
                                           "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab", settings);
  if (!runtime) return 0;
  auto expected = engine::check_runtime_config(*runtime);
  if (!expected) {
    if (expected.error() != "内核启动节点名称无效")
      fuzzing::fail(("a built runtime.yaml does not read back: " + expected.error()).c_str(), input);
    return 0;
  }
  std::vector<std::string> members = *names;
  if (settings.global_target) {
    engine::remove_node_name(members, *settings.global_target);
    members.insert(members.begin(), *settings.global_target);
  }
  const std::string_view mode = settings.mode == engine::RoutingMode::direct ? "direct" : "rule";
  if (expected->mixed_port != 7890 || expected->mode != mode || expected->global_members != members)
    fuzzing::fail("runtime.yaml does not read back as it was built", input);
  if (const char* dir = std::getenv("VELLMORA_RUNTIME_YAML_DIR")) {
    char name[17];
    std::snprintf(name, sizeof name, "%016zx", std::hash<std::string_view>{}(input));
    if (!runtime_case::write(dir, name, input, *runtime))
      fuzzing::fail("cannot leave runtime.yaml for the check", input);
  }
  return 0;
}
