#pragma once
// Opening an address in the user's default browser on Windows. Only http and
// https addresses are handed to ShellExecuteW: anything else (file paths,
// custom schemes that start programs) would make the shell run whatever is
// registered for it.

#include <string_view>

#include "platform/opener.hpp"

namespace vellmora::platform {

// http or https, the scheme compared without regard to case.
bool shell_opener_scheme_allowed(std::string_view url);

class ShellOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
};

}  // namespace vellmora::platform
