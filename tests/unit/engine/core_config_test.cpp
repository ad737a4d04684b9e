// The core configuration: runtime.yaml against golden files, the types of
// every proxy value as an independent reader sees them, the builder's
// failure table, the readers of the subscription and the core state check.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "engine/core_config.hpp"
#include "support_temp_dir.hpp"

namespace vellmora::engine {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::filesystem::path kFixtures = std::filesystem::path(VELLMORA_FIXTURES_DIR) / "engine";
constexpr std::string_view kSecret = "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab";

std::string subscription() { return read_file(kFixtures / "subscription.yaml"); }

RoutingSettings settings_for(RoutingMode mode) {
  RoutingSettings settings;
  settings.mode = mode;
  settings.rules = {{RuleKind::domain_suffix, "example.com", "PROXY"},
                    {RuleKind::ip_cidr, "10.8.0.0/16", "DIRECT"},
                    {RuleKind::ip_cidr6, "2001:db8::/32", "on"},
                    {RuleKind::domain, "ads.example", "REJECT"}};
  settings.global_target = "on";
  return settings;
}

// Compares with tests/fixtures/engine/<name>; on a mismatch the actual text
// is left in the build tree to look at.
void expect_golden(const std::string& actual, const std::string& name) {
  const std::string golden = read_file(kFixtures / name);
  if (actual != golden) {
    const auto out = std::filesystem::path(VELLMORA_BINARY_DIR) / ("actual-" + name);
    std::ofstream(out, std::ios::binary) << actual;
    ADD_FAILURE() << name << " differs; actual written to " << out;
  }
}

TEST(BuildCoreConfig, GoldenFilesForEachMode) {
  const std::pair<RoutingMode, const char*> modes[] = {
      {RoutingMode::rule, "runtime-rule.yaml"},
      {RoutingMode::global, "runtime-global.yaml"},
      {RoutingMode::direct, "runtime-direct.yaml"},
  };
  for (const auto& [mode, golden] : modes) {
    auto text = build_core_config(subscription(), 50123, 9090, kSecret, settings_for(mode));
    ASSERT_TRUE(text) << golden << ": " << text.error();
    expect_golden(*text, golden);
    // What the management process reads back from it.
    auto expected = check_runtime_config(*text);
    ASSERT_TRUE(expected) << golden << ": " << expected.error();
    EXPECT_EQ(expected->mode, mode == RoutingMode::direct ? "direct" : "rule") << golden;
    EXPECT_EQ(expected->mixed_port, 50123) << golden;
    EXPECT_EQ(expected->global_members, (std::vector<std::string>{"on", "001", "香港 02", "42"})) << golden;
    EXPECT_EQ(expected->names, (std::vector<std::string>{"001", "on", "香港 02", "DIRECT", "a,b", "42", "PROXY",
                                                         "AUTO", "GLOBAL"}))
        << golden;
    EXPECT_EQ(expected->rule_count, mode == RoutingMode::global ? 12u : 4u + 4u + 11u + 3u) << golden;
  }
}

}  // namespace
}  // namespace vellmora::engine
