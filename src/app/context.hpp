#pragma once
// The application context handed to the shell: the configuration's identity,
// the main window, the content security policy, the front end's grant and the
// embedded assets, with the default window icon taken from them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/grant.hpp"

namespace vellmora::app {

// The application's own origin: the custom scheme that serves the assets.
inline constexpr std::string_view kAssetScheme = "vellmora";
inline constexpr std::string_view kAssetOrigin = "vellmora://localhost";
// The picture used as the window and tray icon.
inline constexpr std::string_view kIconAssetKey = "/vellmora-icon.png";

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = false;
  std::string page;  // relative to the application's origin
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig main_window;
  std::string csp;
  Grant grant;
  AssetTable assets;
  // PNG bytes of the default window icon; none when it cannot be loaded.
  std::optional<std::vector<unsigned char>> default_window_icon;
};

// Assembles the context around the asset table (no file is read).
AppContext generate_context(AssetTable assets);

// The window's start address on the application's origin.
std::string page_url(std::string_view page);
// True for addresses of the application's own origin (exactly the scheme and
// host, any path); everything else is a remote page.
bool is_local_url(std::string_view url);

}  // namespace vellmora::app
