#pragma once
// Semantic versions (2.0.0) as the update manifests give them. Releases are
// offered only when strictly newer than the running version, and the newer
// of two releases wins, so the order must match semantic-version precedence
// exactly; build metadata only breaks ties that precedence leaves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers, empty for a release
  std::vector<std::string> build;        // metadata identifiers

  // The canonical text: "1.2.3", "1.2.3-rc.1+build.5".
  std::string text() const;
};

// Strict Semantic Versioning 2.0.0 (no leading "v", no leading zeros in
// numeric parts, non-empty identifiers of [0-9A-Za-z-]).
std::optional<SemVer> parse_semver(std::string_view text);
// The manifest's form: leading "v" characters are dropped first.
std::optional<SemVer> parse_manifest_version(std::string_view text);

// Precedence: <0, 0, >0. Versions that differ only in build metadata are
// equal, so such a release is no update of the running version.
int compare_versions(const SemVer& a, const SemVer& b);
// On texts, to order releases among themselves: precedence, then build
// metadata as the last key; one that does not parse ranks below every one
// that does (two unparseable texts are equal).
int compare_version_texts(std::string_view a, std::string_view b);

}  // namespace vellmora::updates
