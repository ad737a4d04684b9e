#include "service/subscription_settings.hpp"

#include <system_error>

#include "base/file_read.hpp"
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
  // Read whole: white space may pad a valid file to any size. A folder in
  // its place opens but cannot be read: a failure, not absence.
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().kind == FileReadError::Kind::missing) return {};
    return warned;
  }
  auto settings = parse_settings(*bytes);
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
