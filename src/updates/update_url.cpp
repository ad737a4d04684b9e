/*
 * Accepts a package address only when every part of it passes, and builds the manifest addresses
 * and the fallback package address from the two hosts it is given, keeping no state.
 */
#include "updates/update_url.hpp"

namespace vellmora::updates {

bool matches_release_asset(const url::Url& url, std::string_view version) {
  const std::string path = url.pathname();
  for (const auto asset : kReleaseAssets) {
    // Version 1.2.3 gives "/downloads/Vellmora_1.2.3_x86_64-pc-windows-msvc.exe" for the third
    // asset; the whole path must be equal, so extra segments or a suffix fail.
    const std::string wanted =
        "/downloads/Vellmora_" + std::string(version) + "_" + std::string(asset);
    if (path == wanted) return true;
  }
  return false;
}

bool check_update_url(const url::Url& url, std::string_view version, const UpdateHosts& hosts) {
  if (url.scheme != "https") return false;
  // Exact comparison: a subdomain of either host is refused.
  if (!url.host || (url.host->text != hosts.primary && url.host->text != hosts.navigation)) {
    return false;
  }
  if (url.port) return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  if (url.query) return false;
  if (url.fragment) return false;
  return matches_release_asset(url, version);
}

bool check_update_url(std::string_view url, std::string_view version, const UpdateHosts& hosts) {
  const auto parsed = parse_url(url);
  return parsed && check_update_url(*parsed, version, hosts);
}

std::array<std::string, 2> update_endpoints(const UpdateHosts& hosts) {
  return {"https://" + hosts.primary + "/downloads/vellmora-current.json",
          "https://" + hosts.navigation + "/downloads/vellmora-hub.json"};
}

std::optional<std::string> other_download_candidate(std::string_view first,
                                                    const UpdateHosts& hosts) {
  const auto parsed = parse_url(first);
  if (!parsed) return std::nullopt;
  // A missing or unknown host also falls to the navigation host. Only the path survives from
  // `first`, so its scheme, port and credentials are dropped too.
  const std::string& other =
      (parsed->host && parsed->host->text == hosts.navigation) ? hosts.primary : hosts.navigation;
  std::string candidate = "https://" + other + parsed->pathname();
  if (!parse_url(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace vellmora::updates
