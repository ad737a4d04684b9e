#pragma once
// The update manifest the update hosts serve, and the platform keys its
// `platforms` table is looked up with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/version.hpp"

namespace vellmora::updates {

struct ManifestEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemVer version;  // from `version` (or `name`), leading "v"s dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // With `platforms`: the entries by platform key, in document order.
  std::optional<std::vector<std::pair<std::string, ManifestEntry>>> platforms;
  // Without `platforms`: the top-level pair, both present.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// None when the body is not JSON or not a valid manifest: a version that is
// not a semantic version, a `pub_date` that is not RFC 3339, a `platforms`
// entry without a text `url` and `signature`, no `platforms` and no text
// `url` and `signature` at the top level, a `url` that does not parse.
std::optional<UpdateManifest> parse_update_manifest(std::string_view body);

// RFC 3339 date-time ("2026-03-01T12:00:00Z", "...+08:00", fractions).
bool is_rfc3339(std::string_view text);

// This system's platform keys in look-up order: "<os>-<arch>-<kind>" first
// when the package kind ("msi", "nsis") is known, then "<os>-<arch>".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::string_view package_kind = {});
// The platform this build runs on ("linux", "x86_64").
std::vector<std::string> native_platform_keys();

// The entry a release of this system is downloaded from; none when
// `platforms` has no entry for any of the keys, or (without `platforms`) the
// manifest lacks `url` or `signature`.
std::optional<ManifestEntry> select_manifest_entry(const UpdateManifest& manifest,
                                                   const std::vector<std::string>& keys);

}  // namespace vellmora::updates
