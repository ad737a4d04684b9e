#pragma once
// Opens an address in the user's default browser or handler. Only web pages,
// mail and telephone addresses are handed to the system: anything else (file:,
// custom schemes that start programs) is refused before the desktop sees it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::platform {

// http, https, mailto and tel, the scheme compared without regard to case.
bool opener_scheme_allowed(std::string_view url);

class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// GIO's default handler; call it on the main thread (the desktop may show a
// chooser or need the main context).
class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
};

class FakeOpener final : public Opener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> fail;
  std::expected<void, std::string> open_url(std::string_view url) override;
};

}  // namespace vellmora::platform
