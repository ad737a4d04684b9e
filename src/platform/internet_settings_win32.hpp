#pragma once
// The Internet Settings on Windows: the registry key under the current
// user's hive and WinINet's announcement.
//
// Values go through unchanged: a query returns the type number and the data
// bytes exactly as RegQueryValueExW hands them over (any type, including
// ones the proxy logic does not carry), a set stores exactly the given type
// and bytes (no NUL is added to a text), absent is "not found" while a value
// with no data is present and empty. The registry compares names without
// regard to case, as the proxy logic expects.

#include <string>

#include "platform/internet_settings.hpp"

namespace vellmora::platform {

inline constexpr std::string_view kInternetSettingsSubkey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class RegistryInternetSettings final : public InternetSettings {
 public:
  // `subkey` under HKEY_CURRENT_USER; tests point it at a key of their own.
  explicit RegistryInternetSettings(std::string subkey = std::string(kInternetSettingsSubkey));

  // RegOpenKeyExW for query and set access; a missing key is a failure and
  // is never created (creating it would hide a broken profile behind an
  // empty one).
  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override;
  // InternetSetOptionW(NULL, option, NULL, 0); the result is not looked at.
  void announce(std::uint32_t option) override;

 private:
  std::string subkey_;
};

}  // namespace vellmora::platform
