#include "platform/opener.hpp"

#include <gio/gio.h>

#include <array>
#include <cctype>
#include <memory>

namespace vellmora::platform {

bool opener_scheme_allowed(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
  for (std::string_view name : allowed)
    if (scheme == name) return true;
  return false;
}

std::expected<void, std::string> GioOpener::open_url(std::string_view url) {
  if (!opener_scheme_allowed(url))
    return std::unexpected(std::string("this kind of address is not opened"));
  std::string text(url);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, &g_error_free);
    return std::unexpected(std::string(error ? error->message : "the address could not be opened"));
  }
  return {};
}

std::expected<void, std::string> FakeOpener::open_url(std::string_view url) {
  if (!opener_scheme_allowed(url))
    return std::unexpected(std::string("this kind of address is not opened"));
  if (fail) return std::unexpected(*fail);
  opened.emplace_back(url);
  return {};
}

}  // namespace vellmora::platform
