// Every runtime.yaml the builder writes from the YAML fuzz target's corpus
// and from the engine's fixture, in each routing mode, is what the real core
// reads it as: loopback listeners and our controller only, no key the
// builder removes or refuses, the top-level keys the builder wrote, and a
// file the core accepts unless it refuses the subscription's own parts too
// (check_runtime.py has the whole property).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core_config.hpp"
#include "runtime_case.hpp"
#include "support/temp_dir.hpp"

namespace vellmora {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a command, its output into `output`; the exit status.
int run(const std::string& command, std::string& output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  return pclose(pipe);
}

std::vector<std::pair<std::string, engine::RoutingSettings>> settings_for(std::string_view subscription) {
  engine::RoutingSettings rule;
  auto nodes = engine::parse_subscription_config(subscription);
  auto targets = engine::check_subscription_config(subscription);
  if (nodes && !nodes->empty()) rule.global_target = nodes->front();
  if (targets && !targets->empty())
    rule.rules.push_back(engine::CustomRule{engine::RuleKind::domain, "example.com", targets->front()});
  engine::RoutingSettings global;
  global.mode = engine::RoutingMode::global;
  engine::RoutingSettings direct;
  direct.mode = engine::RoutingMode::direct;
  return {{"rule", rule}, {"global", global}, {"direct", direct}};
}

TEST(RuntimeYaml, EveryBuiltFileIsWhatTheRealCoreRuns) {
  const fs::path core = VELLMORA_REAL_CORE;
  const fs::path oracle = VELLMORA_CORE_ORACLE;
  const fs::path geoip = fs::path(VELLMORA_BINARY_DIR) / "geoip.metadb";
  for (const fs::path& needed : {core, oracle, geoip})
    ASSERT_TRUE(fs::exists(needed)) << needed << " (made by scripts/setup and scripts/build)";

  test_support::TempDir dir;
  std::vector<fs::path> sources = {fs::path(VELLMORA_FIXTURES_DIR) / "engine" / "subscription.yaml"};
  for (const auto& entry : fs::directory_iterator(fs::path(VELLMORA_SOURCE_DIR) / "fuzz" / "corpus" / "yaml"))
    sources.push_back(entry.path());
  int written = 0;
  for (const fs::path& source : sources) {
    const std::string subscription = read_file(source);
    for (const auto& [mode, settings] : settings_for(subscription)) {
      auto runtime = engine::build_core_config(subscription, 7890, runtime_case::kControllerPort,
                                               "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab", settings);
      if (!runtime) continue;
      const std::string name = source.parent_path().filename().string() + "-" + source.stem().string() + "." + mode;
      ASSERT_TRUE(runtime_case::write(dir.path(), name, subscription, *runtime)) << name;
      ++written;
    }
  }
  ASSERT_GT(written, 0);

  std::string output;
  const int status = run(std::string(VELLMORA_PYTHON3) + " " +
                             quoted(fs::path(VELLMORA_SOURCE_DIR) / "tests/realcore/runtime_yaml/check_runtime.py") +
                             " " + quoted(oracle) + " " + quoted(core) + " " + quoted(geoip) + " " +
                             std::to_string(runtime_case::kControllerPort) + " " + quoted(dir.path()) +
                             // A subscription as services send it: the core runs it in every mode.
                             " yaml-service.rule yaml-service.global yaml-service.direct",
                         output);
  EXPECT_EQ(status, 0) << output;
  std::printf("%s", output.c_str());
}

}  // namespace
}  // namespace vellmora
