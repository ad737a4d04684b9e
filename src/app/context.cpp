#include "app/context.hpp"

#include "context/config.hpp"

namespace vellmora::app {

AppContext generate_context(AssetTable assets) {
  AppContext context;
  context.identifier = app_config::identifier;
  context.product_name = app_config::product_name;
  context.version = app_config::version;
  const auto& window = app_config::main_window;
  context.main_window = WindowConfig{std::string(window.label),
                                     std::string(window.title),
                                     window.width,
                                     window.height,
                                     window.min_width,
                                     window.min_height,
                                     window.center,
                                     window.visible,
                                     "index.html"};
  context.csp = app_config::csp;
  context.grant = build_grant();
  if (const EmbeddedAsset* icon = assets.find(kIconAssetKey))
    context.default_window_icon = decompress_asset(icon->data);
  context.assets = std::move(assets);
  return context;
}

std::string page_url(std::string_view page) {
  std::string url(kAssetOrigin);
  if (!page.starts_with('/')) url += '/';
  url += page;
  return url;
}

bool is_local_url(std::string_view url) {
  if (!url.starts_with(kAssetOrigin)) return false;
  std::string_view rest = url.substr(kAssetOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace vellmora::app
