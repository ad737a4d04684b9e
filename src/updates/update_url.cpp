#include "updates/update_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vellmora::updates {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

// A path with "." or ".." segments (also percent-encoded) is resolved by
// browsers before use; we refuse such paths instead of resolving them, so the
// address that is checked is the address that is fetched.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto segment =
        lower_ascii(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (segment == "." || segment == ".." || segment == "%2e" || segment == "%2e%2e" ||
        segment == ".%2e" || segment == "%2e.") {
      return true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // parse_absolute_uri refuses fragments; take them apart here.
    auto with_fragment = boost::urls::parse_uri(text);
    if (!with_fragment) return std::nullopt;
    parsed = boost::urls::url_view(*with_fragment);
  }
  const boost::urls::url_view& u = *parsed;
  ParsedUrl out;
  out.scheme = lower_ascii(u.scheme());
  if (u.has_authority()) {
    out.host = lower_ascii(u.encoded_host());
    if (u.has_port() && !u.port().empty() && u.port() != default_port(out.scheme)) {
      out.port = std::string(u.port());
    }
    out.has_userinfo = u.has_userinfo();
  }
  out.path = std::string(u.encoded_path());
  out.has_query = u.has_query();
  out.has_fragment = u.has_fragment();
  return out;
}

bool matches_release_asset(const ParsedUrl& url, std::string_view version) {
  for (const auto asset : kReleaseAssets) {
    const std::string wanted =
        "/downloads/Vellmora_" + std::string(version) + "_" + std::string(asset);
    if (url.path == wanted) return true;
  }
  return false;
}

bool check_update_url(const ParsedUrl& url, std::string_view version, const UpdateHosts& hosts) {
  if (url.scheme != "https") return false;
  if (!url.host || (*url.host != hosts.primary && *url.host != hosts.navigation)) return false;
  if (url.port) return false;
  if (url.has_userinfo) return false;
  if (url.has_query) return false;
  if (url.has_fragment) return false;
  if (has_dot_segment(url.path)) return false;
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
  const std::string& other =
      (parsed->host && *parsed->host == hosts.navigation) ? hosts.primary : hosts.navigation;
  std::string candidate = "https://" + other + parsed->path;
  if (!parse_url(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace vellmora::updates
