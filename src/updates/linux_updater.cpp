#include "updates/linux_updater.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "base/minisign.hpp"
#include "context/config.hpp"
#include "updates/linux_package.hpp"
#include "updates/manifest.hpp"
#include "updates/system_proxy.hpp"
#include "updates/update_url.hpp"
#include "updates/version.hpp"

namespace vellmora::updates {
namespace {

bool is_https(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && parsed->scheme == "https";
}

std::expected<http::ClientOptions, std::string> base_options(const http::ClientFactory& factory) {
  if (!factory) return http::ClientOptions{};
  auto client = factory();
  if (!client) return std::unexpected(client.error());
  return client->options();
}

// --- the streaming download ---------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Download {
  const ChunkReport* report = nullptr;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  bool headers_ended = false;
  std::string body;
};

std::optional<std::uint64_t> parse_length(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    d->status = 0;
    d->content_length.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::uint16_t status = 0;
      auto [end, ec] = std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
      if (ec == std::errc() && end == line.data() + space + 4) d->status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (d->status >= 200) d->headers_ended = true;
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") d->content_length = parse_length(line.substr(colon + 1));
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t length = size * count;
  // A reply outside 200..299 fails anyway; keep none of its body.
  if (d->status < 200 || d->status > 299) return 0;
  try {
    d->body.append(data, length);
    if (d->report != nullptr && *d->report) (*d->report)(length, d->content_length);
  } catch (...) {
    return 0;  // out of memory, or a failing report: the transfer stops
  }
  return length;
}

std::expected<std::string, std::string> stream_get(const http::ClientOptions& o,
                                                   const std::string& url,
                                                   std::chrono::milliseconds timeout,
                                                   const ChunkReport& report) {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("no transfer handle"));
  CURL* h = handle.get();
  SlistPtr headers;
  for (const char* line : {"Accept: application/octet-stream", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) return std::unexpected(std::string("out of memory"));
    (void)headers.release();
    headers.reset(next);
  }
  SlistPtr connect_to;
  for (const auto& entry : o.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (next == nullptr) return std::unexpected(std::string("out of memory"));
    (void)connect_to.release();
    connect_to.reset(next);
  }
  Download d;
  d.report = &report;
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(h, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &d);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &d);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HTTPGET, 1L);
  if (o.proxy) {
    set(CURLOPT_PROXY, o.proxy->c_str());
    set(CURLOPT_NOPROXY, "");
  } else {
    set(CURLOPT_PROXY, "");
  }
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  if (o.ca_file) set(CURLOPT_CAINFO, o.ca_file->c_str());
  if (!ok) return std::unexpected(std::string("transfer settings refused"));

  const CURLcode code = curl_easy_perform(h);
  if (d.headers_ended && (d.status < 200 || d.status > 299)) {
    return std::unexpected("status " + std::to_string(d.status));
  }
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  // A body shorter than announced ends in CURLE_PARTIAL_FILE above; this
  // guards against a library that lets it through.
  if (d.content_length && *d.content_length != d.body.size()) {
    return std::unexpected(std::string("body shorter than announced"));
  }
  return std::move(d.body);
}

}  // namespace

http::ClientOptions update_client_options(http::ClientOptions options) {
  options.connect_timeout = kUpdateConnectTimeout;
  return options;
}

LinuxUpdaterConfig default_linux_updater_config() {
  LinuxUpdaterConfig config;
  config.current_version = std::string(app_config::version);
  config.platform_keys = native_platform_keys();
  config.proxy_for = [](std::string_view url) {
    return proxy_for_url(url, system_proxy_sources());
  };
  return config;
}

std::optional<std::string> LinuxUpdater::proxy_for(std::string_view url) const {
  return config_.proxy_for ? config_.proxy_for(url) : std::nullopt;
}

EndpointResult LinuxUpdater::check(std::string_view request_url, const UpdaterSettings& settings) {
  if (!is_https(request_url)) return EndpointResult::failure();
  auto options = base_options(config_.client_factory);
  if (!options) return EndpointResult::failure();
  options->proxy = proxy_for(request_url);
  auto client = http::make_client(update_client_options(std::move(*options)));
  if (!client) return EndpointResult::failure();

  http::Request request;
  request.url = std::string(request_url);
  request.headers = {{"Accept", "application/json"}};
  request.timeout = settings.timeout;
  // Manifests have no size limit of their own; the time-out bounds them.
  request.body_limit = std::numeric_limits<std::uint64_t>::max();
  auto outcome = client->send(request);
  if (!outcome) return EndpointResult::failure();
  const http::Response& reply = *outcome;
  if (reply.status == 204) return EndpointResult::no_update();
  if (reply.status < 200 || reply.status > 299 || !reply.complete())
    return EndpointResult::failure();

  const auto manifest = parse_update_manifest(reply.body);
  if (!manifest) return EndpointResult::failure();
  const auto running = parse_semver(config_.current_version);
  // An old manifest is no update even when it has no entry for this system.
  if (running && compare_versions(manifest->version, *running) <= 0)
    return EndpointResult::no_update();
  const auto entry = select_manifest_entry(*manifest, config_.platform_keys);
  if (!entry) return EndpointResult::failure();

  ReleaseInfo release;
  release.version = manifest->version.text();
  release.notes = manifest->notes;
  release.download_url = entry->url;
  release.signature = entry->signature;
  release.settings = settings;
  return EndpointResult::offer(std::move(release));
}

std::expected<std::string, std::string> LinuxUpdater::download(const ReleaseInfo& release,
                                                               const ChunkReport& on_chunk) {
  if (!is_https(release.download_url)) return std::unexpected(std::string("not https"));
  auto options = base_options(config_.client_factory);
  if (!options) return std::unexpected(options.error());
  options->proxy = proxy_for(release.download_url);
  // Building a client also initialises libcurl once for the process.
  auto client = http::make_client(update_client_options(std::move(*options)));
  if (!client) return std::unexpected(client.error());
  return stream_get(client->options(), release.download_url, release.settings.timeout, on_chunk);
}

namespace {

// minisign's trusted comment is tab-separated "key:value" fields; its own
// signer writes "file:" and the signed file's name. Where it names a file,
// that must be the file of the release offered (the last part of the
// download path, which the trust rule ties to the release's version).
bool names_the_release_file(std::string_view trusted_comment, std::string_view download_url) {
  const auto address = parse_url(download_url);
  if (!address || address->path.empty()) return false;
  const std::string& release_file = address->path.back();
  while (!trusted_comment.empty()) {
    const auto tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with("file:") && field.substr(5) != release_file) return false;
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return true;
}

}  // namespace

std::expected<LinuxPackage, Verdict> LinuxUpdater::check_package(const ReleaseInfo& release,
                                                                 std::string_view package) const {
  const auto key = minisign::base64_decode(release.settings.pubkey);
  const auto signature_text = minisign::base64_decode(release.signature);
  if (!key || !signature_text) return std::unexpected(Verdict::bad_signature);
  if (!minisign::verify_texts(*key, *signature_text, package))
    return std::unexpected(Verdict::bad_signature);
  // From here on the bytes are the signer's; whether they are the release
  // offered is what the rest decides.
  const auto signature = minisign::parse_signature(*signature_text);
  if (!signature || !names_the_release_file(signature->trusted_comment, release.download_url))
    return std::unexpected(Verdict::not_the_release);
  // A signed file of another form (an earlier release's bare executable) is
  // no package of this release either.
  auto members = read_linux_package(package);
  if (!members) return std::unexpected(Verdict::not_the_release);
  const auto version = package_version(*members);
  if (!version || *version != release.version ||
      compare_version_texts(*version, config_.current_version) <= 0)
    return std::unexpected(Verdict::not_the_release);
  if (!built_for_this_machine(*members)) return std::unexpected(Verdict::other_machine);
  return std::move(*members);
}

Verdict LinuxUpdater::verify(const ReleaseInfo& release, std::string_view package) {
  const auto checked = check_package(release, package);
  return checked ? Verdict::verified : checked.error();
}

std::expected<void, std::string> LinuxUpdater::install(const ReleaseInfo& release,
                                                       std::string_view package) {
  auto members = check_package(release, package);
  if (!members) return std::unexpected(std::string("not the verified release"));
  if (config_.install_target.empty()) return std::unexpected(std::string("no install target"));
  return install_linux_package(config_.install_target, config_.geoip_file_name, *members, {},
                               config_.running);
}

}  // namespace vellmora::updates
