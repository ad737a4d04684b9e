#pragma once
// The trust rule for package addresses: a package may only come from one of
// the two update hosts, over HTTPS on the default port, at the one path a
// release of that version can have. Applied to every release a manifest
// offers and again to every download candidate.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "updates/update_state.hpp"

namespace vellmora::updates {

// Release asset names, in the order they are tried.
inline constexpr std::array<std::string_view, 4> kReleaseAssets{
    "aarch64-apple-darwin.app.tar.gz",
    "x86_64-apple-darwin.app.tar.gz",
    "x86_64-pc-windows-msvc.exe",
    "x86_64-unknown-linux-gnu.AppImage",
};

// Manifest and package addresses are read with the shared URL parser; the
// normalized serialization is what is checked and what is fetched.
inline std::optional<url::Url> parse_url(std::string_view text) {
  return url::parse(text);
}

bool matches_release_asset(const url::Url& url, std::string_view version);
bool check_update_url(const url::Url& url, std::string_view version, const UpdateHosts& hosts);
// On a text; one that does not parse is refused.
bool check_update_url(std::string_view url, std::string_view version, const UpdateHosts& hosts);

// The manifest addresses, in the order they are tried.
std::array<std::string, 2> update_endpoints(const UpdateHosts& hosts);

// The second download candidate: the same path (percent-encoded, as the
// parser gives it) on the other host, query and fragment dropped; none when
// `first` does not parse.
std::optional<std::string> other_download_candidate(std::string_view first,
                                                    const UpdateHosts& hosts);

}  // namespace vellmora::updates
