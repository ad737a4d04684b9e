#pragma once
// The updater facility on Linux. Both requests take the system's proxy, as
// any client request of the user's does. The manifest request goes through
// the program's HTTP client; the package download streams through libcurl so
// that progress is reported per chunk; signatures are checked with the
// program's minisign verifier. The package holds the executable and the
// GeoIP data it checks at start (linux_package.hpp); installing replaces
// both so that the folder always holds a pair that starts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "updates/linux_package.hpp"
#include "updates/updater.hpp"

namespace vellmora::updates {

struct LinuxUpdaterConfig {
  // Gives the base options (user agent, test routing and trust); the
  // updater's own settings are applied on top (update_client_options).
  http::ClientFactory client_factory = [] { return http::build_http_client(); };
  std::string current_version;  // the running version
  // Platform keys looked up in a manifest's `platforms`, in order.
  std::vector<std::string> platform_keys;
  // The executable that an installation replaces, and the name of the
  // GeoIP data beside it that is replaced with it.
  std::filesystem::path install_target;
  std::string geoip_file_name{"geoip.metadb"};
  // The program running, whose staged GeoIP data an installation keeps;
  // none: all staged data is kept.
  std::optional<RunningProgram> running;
  // The proxy for one request address (libcurl's form), none for a direct
  // request. Unset: every request is direct.
  std::function<std::optional<std::string>(std::string_view url)> proxy_for;
};

// A config with the running version, this platform's keys and the system's
// proxy (the Internet Settings, through the desktop's resolver where they
// are the desktop's, then the environment); the application adds the
// executable's path and the program running.
LinuxUpdaterConfig default_linux_updater_config();

class LinuxUpdater final : public Updater {
 public:
  explicit LinuxUpdater(LinuxUpdaterConfig config) : config_(std::move(config)) {}

  EndpointResult check(std::string_view request_url, const UpdaterSettings& settings) override;
  std::expected<std::string, std::string> download(const ReleaseInfo& release,
                                                   const ChunkReport& on_chunk) override;
  // Besides the signature: the trusted comment names no other file than
  // the release's, the package's "version" member is the release's version
  // and newer than the running one, and its executable and libraries are
  // for this machine.
  Verdict verify(const ReleaseInfo& release, std::string_view package) override;
  std::expected<void, std::string> install(const ReleaseInfo& release,
                                           std::string_view package) override;

 private:
  std::optional<std::string> proxy_for(std::string_view url) const;
  std::expected<LinuxPackage, Verdict> check_package(const ReleaseInfo& release,
                                                     std::string_view package) const;

  LinuxUpdaterConfig config_;
};

}  // namespace vellmora::updates
