#pragma once
// Start at login on Windows: a value named after the application under the
// current user's Run key, holding the quoted executable and the launch
// arguments (["--autostart"]). "Enabled" means the value exists as a text
// and the user has not switched the entry off in the system's list of
// start-up programs (Explorer keeps that choice in StartupApproved\Run:
// binary data whose first byte is odd means off). Enabling never overrides
// that choice; a caller reading the state back then sees it was not
// applied.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace vellmora::platform {

inline constexpr std::string_view kRunSubkey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedSubkey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

class RunKeyAutostart final : public Autostart {
 public:
  RunKeyAutostart(std::string app_name, std::filesystem::path program, std::vector<std::string> arguments);

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  // The value's text: the quoted program, then each argument quoted as a
  // command line needs it.
  std::wstring command() const;

 private:
  std::string app_name_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

}  // namespace vellmora::platform
