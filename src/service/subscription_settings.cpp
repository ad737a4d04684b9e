#include "service/subscription_settings.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/app_data.hpp"
#include "records/readers.hpp"
#include "records/writers.hpp"

namespace vellmora::service {
namespace {

constexpr std::string_view kInvalidInterval = "请选择有效的订阅更新周期";

}  // namespace

LoadedInterval load_subscription_settings(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSubscriptionSettingsFile;
  LoadedInterval warned{kDefaultIntervalSeconds, std::string(kIntervalWarning)};
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && status.type() == std::filesystem::file_type::not_found) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path, ec)) return warned;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return warned;
  auto settings = parse_settings(std::move(bytes).str());
  if (!settings || !interval_allowed(settings->interval_seconds)) return warned;
  return {settings->interval_seconds, std::nullopt};
}

Result<void> save_subscription_settings(const std::filesystem::path& data_dir,
                                        std::uint64_t seconds) {
  if (!interval_allowed(seconds)) return std::unexpected(make_local_error(kInvalidInterval));
  if (auto written = write_app_data(data_dir / kSubscriptionSettingsFile,
                                    encode_settings(Settings{seconds}));
      !written) {
    return std::unexpected(local_error_from_string(std::move(written.error())));
  }
  return {};
}

}  // namespace vellmora::service
