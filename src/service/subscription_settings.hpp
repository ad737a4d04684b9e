#pragma once
// The subscription update interval: "subscription.json" in the application
// data folder, read once at setup and written by the interval command.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_error.hpp"

namespace vellmora::service {

inline constexpr std::string_view kSubscriptionSettingsFile = "subscription.json";
inline constexpr std::uint64_t kDefaultIntervalSeconds = 3600;
inline constexpr std::array<std::uint64_t, 6> kAllowedIntervals{1800,  3600,  10800,
                                                                21600, 43200, 86400};
inline constexpr std::string_view kIntervalWarning =
    "订阅更新设置无法读取，已恢复每小时更新，请重新保存设置";

inline bool interval_allowed(std::uint64_t seconds) {
  return std::find(kAllowedIntervals.begin(), kAllowedIntervals.end(), seconds) !=
         kAllowedIntervals.end();
}

struct LoadedInterval {
  std::uint64_t interval_seconds = kDefaultIntervalSeconds;
  std::optional<std::string> warning;
};

// Never fails: a missing file gives 3600 silently, anything else unusable
// gives 3600 and the warning.
LoadedInterval load_subscription_settings(const std::filesystem::path& data_dir);

// Checks the value and writes the file.
Result<void> save_subscription_settings(const std::filesystem::path& data_dir,
                                        std::uint64_t seconds);

// The body of the interval command, for the engine state (its lock held by
// the caller). A template so that the service client needs no engine header:
// the state must have `data_dir`, `interval_warning` and `nodes` with
// `error`, `subscription_interval_seconds` and `revision`.
template <typename EngineStateT>
Result<void> store_subscription_interval(EngineStateT& state, std::uint64_t seconds) {
  if (auto saved = save_subscription_settings(state.data_dir, seconds); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (state.nodes.error && state.interval_warning && *state.nodes.error == *state.interval_warning) {
    state.nodes.error.reset();
  }
  state.interval_warning.reset();
  state.nodes.subscription_interval_seconds = seconds;
  state.nodes.revision += 1;
  return {};
}

}  // namespace vellmora::service
