#pragma once
// One runtime.yaml that build_core_config wrote, left for check_runtime.py
// (beside this file), which holds it to what the real proxy core makes of
// it. Shared by the realcore test of this folder and the YAML fuzz target,
// which leaves one for every input of a longer run when asked to.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/core_config_yaml.hpp"

namespace vellmora::runtime_case {

// The controller port both harnesses build with: the check expects the
// core's one controller on 127.0.0.1 at this port.
inline constexpr std::uint16_t kControllerPort = 9090;

// Writes <dir>/<name>.runtime.yaml, .subscription.yaml and .keys (the
// top-level keys of runtime.yaml as our own reader reads them, one a line).
inline bool write(const std::filesystem::path& dir, const std::string& name, std::string_view subscription,
                  std::string_view runtime) {
  std::string keys;
  auto parsed = engine::yaml::parse(runtime);
  if (!parsed) return false;
  for (fy_node_pair* pair : engine::yaml::pairs(parsed->root())) {
    auto key = engine::yaml::string_of(fy_node_pair_key(pair));
    if (!key) return false;
    keys.append(*key).push_back('\n');
  }
  auto put = [&](std::string_view suffix, std::string_view text) {
    std::ofstream out(dir / (name + std::string(suffix)), std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
  };
  return put(".subscription.yaml", subscription) && put(".keys", keys) && put(".runtime.yaml", runtime);
}

}  // namespace vellmora::runtime_case
