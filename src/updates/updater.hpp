#pragma once
// The updater facility: what the update check and the installation ask of
// the platform. It checks one manifest address, downloads a package with a
// report per received chunk, verifies the package's minisign signature and
// installs it. The update logic only ever talks to this interface, so tests
// can drive every outcome and the platform's form (a replaced executable
// here, a started installer on Windows) stays behind it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace vellmora::updates {

// The settings an updater is built with; a release keeps those of the
// updater that found it, and the installation runs with them.
struct UpdaterSettings {
  // Base64 of the minisign public key file (the configuration's form).
  std::string pubkey;
  std::string install_mode = "passive";
  // Bounds one request as a whole, from connecting to the last byte.
  std::chrono::milliseconds timeout{5000};
};

// The configuration's settings with the check's 5-second time-out.
UpdaterSettings default_updater_settings();

// A release a manifest offered.
struct ReleaseInfo {
  std::string version;  // canonical semantic version, no leading "v"
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // Base64 of the .minisig text, as in the manifest
  UpdaterSettings settings;

  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

struct EndpointResult {
  enum class Kind { failure, no_update, release };
  Kind kind = Kind::failure;
  std::optional<ReleaseInfo> release;  // with Kind::release

  static EndpointResult failure() { return {}; }
  static EndpointResult no_update() { return {Kind::no_update, std::nullopt}; }
  static EndpointResult offer(ReleaseInfo r) { return {Kind::release, std::move(r)}; }
};

// What verifying a package found. Only `verified` may be installed; the
// others fail the candidate (the next host is tried). A package that is
// validly signed and still not the release offered is told apart from a bad
// signature so that the user learns why nothing was installed.
enum class Verdict {
  verified,         // signed with the key, and the release it was offered as
  bad_signature,    // not signed with the key, or not a package at all
  not_the_release,  // signed, but names another release, or one not newer
                    // than the running version
  other_machine,    // signed, but built for another kind of processor
};

// Called once per received chunk: its length and the reply's announced
// Content-Length (none when it sent none or one that does not parse).
using ChunkReport = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;

  // One GET of `request_url` (Accept: application/json) under the
  // settings' time-out; 204 means no update.
  virtual EndpointResult check(std::string_view request_url, const UpdaterSettings& settings) = 0;
  // The package at `release.download_url` (Accept: application/octet-stream)
  // under `release.settings.timeout`; any failure (status, redirect, time-out,
  // broken body) is an error whose text is for diagnosis only.
  virtual std::expected<std::string, std::string> download(const ReleaseInfo& release,
                                                           const ChunkReport& on_chunk) = 0;
  // The package against `release.signature` with `release.settings.pubkey`,
  // and whether what is signed is the release offered: the manifest that
  // offered it is not signed, so whoever serves the bytes could otherwise
  // offer an earlier signed package as a newer release.
  virtual Verdict verify(const ReleaseInfo& release, std::string_view package) = 0;
  // Verifies once more and installs. Returns when the installed program is
  // ready to be started again; an error text (for diagnosis only) otherwise.
  virtual std::expected<void, std::string> install(const ReleaseInfo& release,
                                                   std::string_view package) = 0;
};

// The HTTP settings of every updater request: HTTPS only (checked before a
// request is sent; redirects are never followed, so none can leave HTTPS),
// a 3-second connection time-out. The proxy is the system's, chosen per
// request by the updater. The caller's time-out bounds the whole exchange.
http::ClientOptions update_client_options(http::ClientOptions options);
inline constexpr std::chrono::milliseconds kUpdateConnectTimeout{3000};

}  // namespace vellmora::updates
